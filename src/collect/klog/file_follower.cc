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

}  // namespace

// The state of one Run(): the inotify instance, the open file and the unfinished line. Used by
// the running task only.
class FileFollower::State {
 public:
  State(const std::string& path, const std::atomic<bool>& stopped, const LineFn& on_line)
      : path_(path), stopped_(stopped), on_line_(on_line), dir_(DirOf(path)) {}
  ~State() {
    CloseFile();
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
        } else if (ev->wd == file_wd_ && (ev->mask & IN_IGNORED)) {
          file_wd_ = -1;
        }
      }
    }
  }

  // Brings the reader in line with what the name leads to now and reads what is new.
  void Sync() {
    if (dir_wd_ < 0) dir_wd_ = ::inotify_add_watch(inotify_fd_, dir_.c_str(), kDirMask);
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    if (fd_ >= 0) {
      if (!exists || st.st_dev != dev_ || st.st_ino != ino_) {
        ReadAvailable();  // lines written before the file went away still count
        CloseFile();
      } else if (struct stat own{}; ::fstat(fd_, &own) == 0 && own.st_size < pos_) {
        Restart();
      }
    }
    if (fd_ < 0 && exists) OpenFile();
    if (fd_ >= 0) ReadAvailable();
  }

 private:
  void OpenFile() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return;  // gone again: the directory watch says when it is back
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      CloseFile();
      return;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    const int wd = ::inotify_add_watch(inotify_fd_, path_.c_str(), kFileMask);
    if (file_wd_ >= 0 && wd != file_wd_) ::inotify_rm_watch(inotify_fd_, file_wd_);
    file_wd_ = wd;
    pos_ = 0;
    line_no_ = 0;
    partial_.clear();
    skipping_ = false;
  }

  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (file_wd_ >= 0) ::inotify_rm_watch(inotify_fd_, file_wd_);
    file_wd_ = -1;
  }

  // The open file was truncated: read it again from its start.
  void Restart() {
    ::lseek(fd_, 0, SEEK_SET);
    pos_ = 0;
    line_no_ = 0;
    partial_.clear();
    skipping_ = false;
  }

  void ReadAvailable() {
    char buf[64 * 1024];
    while (!stopped_.load()) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pos_ += n;
      Feed(buf, static_cast<size_t>(n));
    }
  }

  void Feed(const char* p, size_t n) {
    while (n > 0 && !stopped_.load()) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      const size_t take = nl != nullptr ? static_cast<size_t>(nl - p) : n;
      if (!skipping_) {
        const size_t room = kMaxLineBytes - partial_.size();
        partial_.append(p, std::min(take, room));
        if (take > room) {
          // Too long: hand on the head now and drop the rest up to the line end.
          Deliver(partial_);
          skipping_ = nl == nullptr;
        } else if (nl != nullptr) {
          std::string_view line = partial_;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          Deliver(line);
        }
      } else if (nl != nullptr) {
        skipping_ = false;
      }
      const size_t used = nl != nullptr ? take + 1 : take;
      p += used;
      n -= used;
    }
  }

  void Deliver(std::string_view line) {
    on_line_(line, ++line_no_);
    partial_.clear();
  }

  const std::string& path_;
  const std::atomic<bool>& stopped_;
  const LineFn& on_line_;
  const std::string dir_;

  int inotify_fd_ = -1;
  int dir_wd_ = -1;
  int file_wd_ = -1;

  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t pos_ = 0;          // bytes read from the open file
  int64_t line_no_ = 0;    // lines delivered from the open file
  std::string partial_;    // the unfinished line, at most kMaxLineBytes
  bool skipping_ = false;  // inside the cut-off tail of a long line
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
