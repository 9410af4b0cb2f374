#pragma once

// What waits in each resend directory, kept up to date as files are written, found and removed,
// so that the status route reads it without touching the disk: per directory the files with
// their bytes and samples, and what the directory's reader is doing.
//
// Stores add what they append. Each reader pass brings the table in line with the directory
// listing it made anyway: files it does not know (left by an earlier run, or written by hand)
// are measured once, files gone are forgotten.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace k3::delivery {

// Thread-compatible: callers must synchronize.
struct DirBacklog {
  int64_t files = 0;
  int64_t samples = 0;
  int64_t bytes = 0;
  std::optional<int64_t> oldest;  // the oldest file's name: the second it was started
  std::string reader;             // what the reader does; "not started" before it runs
};

// Thread-safe: the table is guarded by mu_, never held across a file operation.
class ResendBacklog {
 public:
  // Bytes and samples of one file, measured on the disk (a size of -1: not a regular file).
  struct Tally {
    int64_t bytes = 0;
    int64_t samples = 0;
  };
  using Measure = std::function<Tally(const std::string& dir, const std::string& name)>;

  // `bytes` and `samples` were appended to `dir`/`name`.
  void Appended(const std::string& dir, const std::string& name, int64_t bytes, int64_t samples);
  // `dir` now holds the store files `names`: the unknown ones are measured (outside the lock),
  // the ones missing are dropped.
  void Listed(const std::string& dir, const std::vector<std::string>& names,
              const Measure& measure);
  void Removed(const std::string& dir, const std::string& name);
  void SetReader(const std::string& dir, std::string state);

  DirBacklog Summary(const std::string& dir) const;

 private:
  // Thread-compatible: guarded by the backlog's mu_.
  struct Dir {
    std::map<std::string, Tally> files;  // by name
    std::string reader = "not started";
  };

  mutable std::mutex mu_;
  std::map<std::string, Dir> dirs_;  // guarded by mu_
};

}  // namespace k3::delivery
