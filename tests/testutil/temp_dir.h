#pragma once

#include <filesystem>
#include <string>

namespace k3::testing {

// A fresh directory under the system temp dir, removed with its contents on destruction.
// Thread-compatible.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `rel` below the directory (creating parents) and returns the full path.
  std::string Write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

}  // namespace k3::testing
