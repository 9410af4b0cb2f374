#include "host/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread_name.h"

namespace k3::host {
namespace {

constexpr int kNoPidFdPollMs = 100;

// Thread-safe: children_ is guarded by mu_; wake_ is set once at construction.
class Reaper {
 public:
  // The process-wide reaper, its thread started on first use; null when it cannot run.
  static Reaper* Get() {
    static Reaper* reaper = Start();
    return reaper;
  }

  void Add(pid_t pid, int pidfd) {
    {
      std::lock_guard lock(mu_);
      children_.push_back(Child{pid, pidfd});
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1: none
  };

  explicit Reaper(int wake) : wake_(wake) {}

  static Reaper* Start() {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    // Deliberately never destroyed: its thread runs until the process ends.
    auto* reaper = new Reaper(wake);
    try {
      std::thread([reaper] { reaper->Run(); }).detach();
    } catch (const std::system_error&) {
      ::close(wake);
      delete reaper;
      return nullptr;
    }
    return reaper;
  }

  // Reaps what has ended; true when `c` is done with.
  static bool TryReap(const Child& c) {
    pid_t got;
    do {
      got = ::waitpid(c.pid, nullptr, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;  // still running
    if (c.pidfd >= 0) ::close(c.pidfd);
    return true;  // reaped, or not ours to wait for any more
  }

  void Run() {
    NameThisThread("k3-reaper");
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      bool without_fd = false;
      {
        std::lock_guard lock(mu_);
        for (const Child& c : children_) {
          fds.push_back(pollfd{c.pidfd, POLLIN, 0});  // a negative descriptor is left out
          without_fd = without_fd || c.pidfd < 0;
        }
      }
      if (::poll(fds.data(), fds.size(), without_fd ? kNoPidFdPollMs : -1) < 0 && errno != EINTR) {
        ::usleep(kNoPidFdPollMs * 1000);  // should not happen; never spin
      }
      if (fds[0].revents != 0) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
      std::lock_guard lock(mu_);
      // Children added since the poll have no entry in fds and are looked at next round.
      std::erase_if(children_, [](const Child& c) { return TryReap(c); });
    }
  }

  const int wake_;
  std::mutex mu_;
  std::vector<Child> children_;  // guarded by mu_
};

}  // namespace

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by the kernel's rule
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

void ReapLater(pid_t pid, int pidfd) {
  if (Reaper* reaper = Reaper::Get()) {
    reaper->Add(pid, pidfd);
    return;
  }
  if (pidfd >= 0) ::close(pidfd);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace k3::host
