#pragma once

// The network thread of the HTTP listeners: one thread drives every libmicrohttpd daemon of the
// process, whichever server it belongs to.
//
// Each daemon runs without a thread of its own (external polling with epoll). The loop waits in
// one epoll_wait over every daemon's epoll descriptor and a wake-up descriptor, then lets
// MHD_run() process the daemons that have work: those whose descriptor is ready and those that
// asked for a time limit (MHD_get_timeout(): idle connections to close, data already read).
// The wait is bounded only by those time limits, so with no connection to time out the thread
// sleeps until traffic comes.
//
// A connection resumed from another thread (MHD_resume_connection(), after its handler ran on a
// worker) does not make the daemon's descriptor ready when the daemon has no thread of its own,
// so whoever resumes calls Wake(), and the loop runs every daemon once.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

struct MHD_Daemon;

namespace k3::http {

// Thread-safe. The thread starts with the first daemon added and ends when the last one is
// removed. lifecycle_mu_ serializes Add() and Remove(), and with them thread_ and next_id_;
// run_mu_ guards daemons_ and stopping_, and is held by the thread while it runs the daemons, so
// a removed daemon is never touched again. The descriptors are set once by the constructor.
class NetLoop {
 public:
  explicit NetLoop(std::string thread_name);
  ~NetLoop();  // every daemon must have been removed
  NetLoop(const NetLoop&) = delete;
  NetLoop& operator=(const NetLoop&) = delete;

  // Starts driving `daemon`, which was started with MHD_USE_EPOLL and without an internal
  // thread. Fails when the daemon has no epoll descriptor or the thread cannot start.
  Status Add(MHD_Daemon* daemon);

  // Stops driving `daemon`; on return the thread no longer uses it, so it may be stopped.
  // Must not be called from the loop's thread (i.e. from a library callback).
  void Remove(MHD_Daemon* daemon);

  // Makes the thread run every daemon once soon. Call after MHD_resume_connection().
  void Wake();

  // Daemons driven now.
  size_t Daemons() const;

 private:
  struct Entry {
    uint64_t id;  // the epoll event's data
    MHD_Daemon* daemon;
    int fd;  // the daemon's epoll descriptor
  };

  void Run();

  const std::string thread_name_;

  int epoll_fd_ = -1;  // the daemons' descriptors and wake_fd_
  int wake_fd_ = -1;   // eventfd; written by Wake(), drained by the thread
  std::string setup_error_;  // why a descriptor could not be made; Add() fails with it

  std::mutex lifecycle_mu_;
  std::thread thread_;
  uint64_t next_id_ = 1;  // 0 is the wake descriptor

  mutable std::mutex run_mu_;
  std::vector<Entry> daemons_;
  bool stopping_ = false;
};

// The name of the agent's network thread.
inline constexpr char kNetThreadName[] = "k3-http";

}  // namespace k3::http
