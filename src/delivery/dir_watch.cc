#include "delivery/dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace k3::delivery {
namespace {

// What changes a resend directory's listing or a file's readiness: files made, removed, renamed
// or closed after writing, and the directory itself going away.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
// While the directory is not made yet its nearest existing ancestor is watched for entries made
// or moved in, one of which may begin the path to the directory.
constexpr uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;
// The longest wait while something cannot be watched.
constexpr int kFallbackMs = 1000;

void Drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Thread-safe: wd_, watched_ and armed_ are touched by the owning reader only (Arm, Wait); the
// descriptors are fixed at construction and Wake() only writes to the event descriptor.
class InotifyWatch final : public DirWatch {
 public:
  explicit InotifyWatch(std::string dir)
      : dir_(std::move(dir)),
        inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
        timer_(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    Arm();
  }
  ~InotifyWatch() override {
    for (int fd : {inotify_, timer_, wake_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  void Arm() override {
    // What is queued happened before the scan about to begin, which sees its outcome.
    if (inotify_ >= 0) readEvents();
    armed_ = watchNearest();
  }

  void Wait(Clock::time_point due) override {
    // Only a watch in place since before the scan vouches for "no change since"; one that the
    // kernel dropped since (the directory went) or none at all does not.
    const bool watching = armed_ && wd_ >= 0;
    armed_ = false;
    pollfd fds[3];
    nfds_t n = 0;
    int limit_ms = -1;
    if (inotify_ >= 0 && watching) {
      fds[n++] = pollfd{inotify_, POLLIN, 0};
    } else {
      limit_ms = kFallbackMs;
    }
    if (wake_ >= 0) {
      fds[n++] = pollfd{wake_, POLLIN, 0};
    } else {
      limit_ms = kFallbackMs;
    }
    if (armTimer(due)) {
      fds[n++] = pollfd{timer_, POLLIN, 0};
    } else {
      limit_ms = kFallbackMs;
    }
    if (::poll(fds, n, limit_ms) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inotify_) {
        readEvents();
      } else {
        Drain(fds[i].fd);  // a timer that the clock's setting cancelled reads ECANCELED: fine
      }
    }
  }

  void Wake() override {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  // Watches the directory, or while it is missing its nearest existing ancestor. True when it
  // is watched.
  bool watchNearest() {
    if (inotify_ < 0) return false;
    std::error_code ec;
    std::filesystem::path nearest = dir_;
    while (!std::filesystem::is_directory(nearest, ec) && nearest.has_relative_path()) {
      nearest = nearest.parent_path();
      if (nearest.empty()) nearest = ".";
    }
    if (wd_ >= 0 && nearest == watched_) return true;
    if (wd_ >= 0) (void)::inotify_rm_watch(inotify_, wd_);
    watched_ = nearest;
    wd_ = ::inotify_add_watch(inotify_, nearest.c_str(),
                              nearest == std::filesystem::path(dir_) ? kWatchMask : kAncestorMask);
    return wd_ >= 0;
  }

  // Takes the queued events; a watch the kernel dropped (the directory went) is made again by
  // the next Arm() (on the nearest ancestor while the directory is gone).
  void readEvents() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t got = ::read(inotify_, buf, sizeof buf);
      if (got <= 0) return;
      for (ssize_t off = 0; off < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 && ev->wd == wd_) {
          if ((ev->mask & IN_IGNORED) == 0) (void)::inotify_rm_watch(inotify_, wd_);
          wd_ = -1;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  // Arms the timer for `due` on the system clock; false when there is no timer.
  bool armTimer(Clock::time_point due) {
    if (timer_ < 0) return false;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    itimerspec spec{};
    // A due time in the past fires at once; 0 would disarm the timer instead.
    const int64_t at = std::max<int64_t>(ns, 1);
    spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    return ::timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) ==
           0;
  }

  const std::string dir_;
  const int inotify_;
  const int timer_;
  const int wake_;
  // The reader's only: the watch and the path it is on.
  int wd_ = -1;
  std::filesystem::path watched_;
  bool armed_ = false;
};

}  // namespace

std::unique_ptr<DirWatch> InotifyDirWatch(const std::string& dir) {
  return std::make_unique<InotifyWatch>(dir);
}

}  // namespace k3::delivery
