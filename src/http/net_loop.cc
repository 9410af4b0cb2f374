#include "http/net_loop.h"

#include <microhttpd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "base/errno_text.h"
#include "base/thread_name.h"
#include "log/logger.h"

namespace k3::http {
namespace {

constexpr uint64_t kWakeId = 0;
constexpr int kMaxEvents = 8;  // a few daemons and the wake-up; more wait for the next round

}  // namespace

NetLoop::NetLoop(std::string thread_name) : thread_name_(std::move(thread_name)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    setup_error_ = "epoll_create1: " + ErrnoText(errno);
    return;
  }
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    setup_error_ = "eventfd: " + ErrnoText(errno);
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
    setup_error_ = "epoll_ctl: " + ErrnoText(errno);
  }
}

NetLoop::~NetLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

Status NetLoop::Add(MHD_Daemon* daemon) {
  std::lock_guard life(lifecycle_mu_);
  if (!setup_error_.empty()) return Error{setup_error_};
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (info == nullptr || info->epoll_fd < 0) return Error{"the server has no epoll descriptor"};
  const Entry entry{next_id_++, daemon, info->epoll_fd};
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = entry.id;
  {
    std::lock_guard run(run_mu_);
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, entry.fd, &event) != 0) {
      return Error{"epoll_ctl: " + ErrnoText(errno)};
    }
    daemons_.push_back(entry);
  }
  if (thread_.joinable()) {
    Wake();  // the thread may be waiting without a limit that counts the new daemon
    return Status::Ok();
  }
  try {
    thread_ = std::thread(&NetLoop::Run, this);
  } catch (const std::system_error& e) {
    std::lock_guard run(run_mu_);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.fd, nullptr);
    daemons_.pop_back();
    return Error{std::string("cannot start the network thread: ") + e.what()};
  }
  return Status::Ok();
}

void NetLoop::Remove(MHD_Daemon* daemon) {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard run(run_mu_);
    auto it = std::find_if(daemons_.begin(), daemons_.end(),
                           [daemon](const Entry& e) { return e.daemon == daemon; });
    if (it == daemons_.end()) return;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
    daemons_.erase(it);
    if (!daemons_.empty() || !thread_.joinable()) return;
    stopping_ = true;
  }
  Wake();
  thread_.join();
  std::lock_guard run(run_mu_);
  stopping_ = false;
}

void NetLoop::Wake() {
  const uint64_t one = 1;
  // Fails only when the counter is about to overflow, i.e. a wake-up is pending anyway.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

size_t NetLoop::Daemons() const {
  std::lock_guard run(run_mu_);
  return daemons_.size();
}

void NetLoop::Run() {
  NameThisThread(thread_name_);
  std::vector<MHD_Daemon*> due;  // the daemons to run this round
  std::unique_lock run(run_mu_);
  while (!stopping_) {
    // Wait no longer than the nearest time limit any daemon asks for; without one, until
    // something happens.
    int timeout_ms = -1;
    due.clear();
    for (const Entry& e : daemons_) {
      MHD_UNSIGNED_LONG_LONG ms = 0;
      if (MHD_get_timeout(e.daemon, &ms) != MHD_YES) continue;
      // A daemon with a time limit must be run after the wait, whatever woke it.
      due.push_back(e.daemon);
      const int capped = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, INT_MAX));
      timeout_ms = timeout_ms < 0 ? capped : std::min(timeout_ms, capped);
    }
    run.unlock();
    epoll_event events[kMaxEvents];
    int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
    if (n < 0) {
      if (errno != EINTR) log::ERRORF("[http][server] epoll_wait: {}", ErrnoText(errno));
      n = 0;
    }
    run.lock();
    if (stopping_) break;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        // Drained before the daemons run, so a resume after this point wakes the next wait.
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof(count));
        woken = true;
        continue;
      }
      // The daemon may have been removed since the wait returned.
      for (const Entry& e : daemons_) {
        if (e.id == id) due.push_back(e.daemon);
      }
    }
    for (const Entry& e : daemons_) {
      // Only the daemons still driven, each once.
      const bool run_it = woken || std::find(due.begin(), due.end(), e.daemon) != due.end();
      if (run_it) MHD_run(e.daemon);
    }
  }
}

}  // namespace k3::http
