/*
 * Reads the whole file from offset 0 on each call, keeping the descriptor open between calls only
 * on procfs, where a read from the start produces current text. Elsewhere each call opens the path
 * again and so sees a replaced file.
 */
#include "host/kept_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"

namespace k3::host {

KeptOpenFile::KeptOpenFile(HostFs fs, std::string abs) : fs_(std::move(fs)), abs_(std::move(abs)) {}

KeptOpenFile::~KeptOpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> KeptOpenFile::Read() const {
  std::string content;
  if (Status st = ReadInto(content); !st.ok()) return Error{st.error()};
  return content;
}

Status KeptOpenFile::ReadInto(std::string& content) const {
  std::lock_guard lock(mu_);
  int fd = fd_;
  if (fd < 0) {
    fd = ::open(fs_.Path(abs_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{fmt::format("open {}: {}", abs_, ErrnoText(errno))};
    struct statfs st {};
    if (::fstatfs(fd, &st) == 0 && st.f_type == PROC_SUPER_MAGIC) fd_ = fd;
  }
  // Leaves room beyond the last size so that the read returning 0 usually needs no growth: after
  // 10000 bytes, the buffer starts at 14096.
  content.resize(last_size_ + 4096);
  size_t got = 0;
  int err = 0;
  for (;;) {
    if (got == content.size()) content.resize(content.size() * 2);
    const ssize_t n =
        ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A descriptor that was not kept differs from fd_ (-1) and is closed here; a read error also
  // drops a kept one, so the next call reopens.
  if (fd != fd_ || err != 0) {
    ::close(fd);
    fd_ = -1;
  }
  if (err != 0) return Error{fmt::format("read {}: {}", abs_, ErrnoText(err))};
  content.resize(got);
  last_size_ = got;
  return Status::Ok();
}

}  // namespace k3::host
