#pragma once

// A small tmpfs mounted by a test (root only) to make a disk that runs full.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace k3::testing {

// Thread-compatible. Mounts a tmpfs of `size` ("size=160k") on `dir` (created when missing) and
// unmounts it lazily on destruction, so nothing is left behind even with files still open.
// mounted() is false where the process may not mount (not root).
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Bytes an unprivileged writer could still add; 0 when not mounted.
  int64_t FreeBytes() const {
    struct statvfs st;
    if (!mounted_ || ::statvfs(dir_.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace k3::testing
