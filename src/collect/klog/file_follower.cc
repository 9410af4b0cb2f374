#include "collect/klog/file_follower.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.h"
#include "host/host_fs.h"

namespace k3::collect {
namespace {

constexpr uint32_t kFileMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MOVE_SELF |
                              IN_DELETE_SELF | IN_ONLYDIR;

// The directory part of a path ("." for a bare name).
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  return path.substr(0, slash == 0 ? 1 : slash);
}

// While the directory itself is gone there is nothing to watch; it is looked for this often.
constexpr int kLostDirRetryMs = 1000;

// One open file: its descriptor, identity, watch and read position, and the unfinished line.
struct OpenLog {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  int wd = -1;
  off_t pos = 0;          // bytes read
  int64_t line_no = 0;    // lines delivered
  std::string partial;    // the unfinished line, at most kMaxLineBytes
  bool skipping = false;  // inside the cut-off tail of a long line
  std::string tail;       // the last bytes read, at most kTailBytes, to notice a rewrite

  static constexpr size_t kTailBytes = 64;

  bool open() const { return fd >= 0; }
  void Rewind() {
    pos = 0;
    line_no = 0;
    partial.clear();
    skipping = false;
    tail.clear();
  }
  void Remember(const char* p, size_t n) {
    if (n >= kTailBytes) {
      tail.assign(p + n - kTailBytes, kTailBytes);
    } else {
      tail.append(p, n);
      if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
    }
  }
  // The bytes before the read position are no longer those read: the file was truncated and
  // written again (a copy-and-truncate) before this noticed it.
  bool Rewritten() const {
    if (tail.empty() || pos < static_cast<off_t>(tail.size())) return false;
    char buf[kTailBytes];
    const ssize_t n = ::pread(fd, buf, tail.size(), pos - static_cast<off_t>(tail.size()));
    return n >= 0 && std::string_view(buf, static_cast<size_t>(n)) != tail;
  }
};

}  // namespace

// The state of one Run(): the inotify instance, the file under the name and, after a rotation,
// the file that was moved away, until its writer has gone over to the new one. Used by the
// running task only.
class FileFollower::State {
 public:
  State(const std::string& path, const std::atomic<bool>& stopped, const LineFn& on_line)
      : path_(path), stopped_(stopped), on_line_(on_line), dir_(DirOf(path)) {}
  ~State() {
    Close(cur_);
    Close(old_);
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
  }

  Status Setup() {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return Error{fmt::format("inotify_init1: {}", ErrnoText(errno))};
    dir_wd_ = ::inotify_add_watch(inotify_fd_, dir_.c_str(), kDirMask);
    if (dir_wd_ < 0) return Error{fmt::format("watch {}: {}", dir_, ErrnoText(errno))};
    return Status::Ok();
  }

  int inotify_fd() const { return inotify_fd_; }
  bool dir_lost() const { return dir_wd_ < 0; }

  // Reads every pending notification. They only say "look again"; what changed is found out by
  // Sync(), except that lost watches are noted here.
  void DrainEvents() {
    alignas(struct inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: all read
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->wd == dir_wd_ && (ev->mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF))) {
          // A moved directory would keep its watch under another name: watch the name again.
          if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_fd_, dir_wd_);
          dir_wd_ = -1;
        } else if (ev->mask & IN_IGNORED) {
          if (ev->wd == cur_.wd) cur_.wd = -1;
          if (ev->wd == old_.wd) old_.wd = -1;
        }
      }
    }
  }

  // Brings the reader in line with what the name leads to now and reads what is new.
  void Sync() {
    if (dir_wd_ < 0) dir_wd_ = ::inotify_add_watch(inotify_fd_, dir_.c_str(), kDirMask);
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    if (cur_.open()) {
      if (!exists || st.st_dev != cur_.dev || st.st_ino != cur_.ino) {
        // Moved away or removed: lines its writer adds until it turns to the new file still
        // count, so it is kept open (a second rotation in the meantime closes the first).
        ReadAvailable(cur_);
        Close(old_);
        old_ = std::move(cur_);
        cur_ = OpenLog{};
      } else {
        CheckTruncated(cur_);
      }
    }
    if (!cur_.open() && exists) Open(cur_);
    if (old_.open()) {
      ReadAvailable(old_);
      // Once the new file holds something its writer has gone over to it (or the old file was
      // removed): what the old one holds has been read.
      struct stat now {};
      const bool new_written = cur_.open() && ::fstat(cur_.fd, &now) == 0 && now.st_size > 0;
      struct stat own {};
      const bool old_removed = ::fstat(old_.fd, &own) == 0 && own.st_nlink == 0;
      if (new_written || old_removed) Close(old_);
    }
    if (cur_.open()) ReadAvailable(cur_, /*check_truncation=*/true);
  }

 private:
  // Starts again at the file's first line when it was truncated (after the lines the copy
  // holds, if there is one).
  void CheckTruncated(OpenLog& f) {
    struct stat own {};
    if (::fstat(f.fd, &own) != 0 || (own.st_size >= f.pos && !f.Rewritten())) return;
    CatchUpFromCopy(f);
    ::lseek(f.fd, 0, SEEK_SET);
    f.Rewind();
  }

  // The open file was truncated. When a copy of it was made first (`<path>.1`, a
  // copy-and-truncate) and holds what was read from it, the lines after the read position that
  // the truncation took away are read from the copy.
  void CatchUpFromCopy(OpenLog& f) {
    if (f.pos == 0 || f.tail.empty()) return;
    OpenLog copy;
    copy.fd = ::open((path_ + ".1").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (copy.fd < 0) return;
    struct stat st {};
    copy.pos = f.pos;
    copy.tail = f.tail;
    if (::fstat(copy.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > f.pos &&
        !copy.Rewritten() && ::lseek(copy.fd, f.pos, SEEK_SET) == f.pos) {
      // The copy continues the lines read so far, so it reads on with their state.
      std::swap(copy.fd, f.fd);
      ReadAvailable(f);
      std::swap(copy.fd, f.fd);
    }
    ::close(copy.fd);
  }

  void Open(OpenLog& f) {
    f.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) return;  // gone again: the directory watch says when it is back
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      Close(f);
      return;
    }
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.wd = ::inotify_add_watch(inotify_fd_, path_.c_str(), kFileMask);
    f.Rewind();
  }

  void Close(OpenLog& f) {
    if (f.fd >= 0) ::close(f.fd);
    // Two files never share a watch: a watch belongs to one inode.
    if (f.wd >= 0) ::inotify_rm_watch(inotify_fd_, f.wd);
    f = OpenLog{};
  }

  // `check_truncation`: before each read after the first, as the file may be truncated while
  // the lines of the previous read are handled.
  void ReadAvailable(OpenLog& f, bool check_truncation = false) {
    char buf[64 * 1024];
    for (bool first = true; !stopped_.load(); first = false) {
      if (check_truncation && !first) CheckTruncated(f);
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      f.pos += n;
      f.Remember(buf, static_cast<size_t>(n));
      Feed(f, buf, static_cast<size_t>(n));
    }
  }

  void Feed(OpenLog& f, const char* p, size_t n) {
    while (n > 0 && !stopped_.load()) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      const size_t take = nl != nullptr ? static_cast<size_t>(nl - p) : n;
      if (!f.skipping) {
        const size_t room = kMaxLineBytes - f.partial.size();
        f.partial.append(p, std::min(take, room));
        if (take > room) {
          // Too long: hand on the head now and drop the rest up to the line end.
          Deliver(f, f.partial);
          f.skipping = nl == nullptr;
        } else if (nl != nullptr) {
          std::string_view line = f.partial;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          Deliver(f, line);
        }
      } else if (nl != nullptr) {
        f.skipping = false;
      }
      const size_t used = nl != nullptr ? take + 1 : take;
      p += used;
      n -= used;
    }
  }

  void Deliver(OpenLog& f, std::string_view line) {
    on_line_(line, ++f.line_no);
    f.partial.clear();
  }

  const std::string& path_;
  const std::atomic<bool>& stopped_;
  const LineFn& on_line_;
  const std::string dir_;

  int inotify_fd_ = -1;
  int dir_wd_ = -1;
  OpenLog cur_;  // the file under the name
  OpenLog old_;  // the file moved away from it, while its writer may still add to it
};

FileFollower::FileFollower(std::string path)
    : path_(std::move(path)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FileFollower::~FileFollower() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void FileFollower::Stop() {
  stopped_.store(true);
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
}

Status FileFollower::Run(const LineFn& on_line) {
  if (stop_fd_ < 0) return Error{"eventfd: cannot create the stop signal"};
  if (stopped_.load()) return Status::Ok();
  State state(path_, stopped_, on_line);
  if (Status st = state.Setup(); !st.ok()) return st;
  state.Sync();
  while (!stopped_.load()) {
    struct pollfd fds[2] = {{state.inotify_fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, state.dir_lost() ? kLostDirRetryMs : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error{fmt::format("poll: {}", ErrnoText(errno))};
    }
    if (stopped_.load()) break;
    if (fds[0].revents & POLLIN) state.DrainEvents();
    state.Sync();
  }
  return Status::Ok();
}

}  // namespace k3::collect
