#pragma once

// The event engine the RPC library runs its timers and deferred work on in this process.
//
// The library's built-in engine keeps a worker per processor and a timer thread that looks at
// its timer lists every second, due or not: a wake-up a second for an agent that sends a batch
// every few seconds, and a thread per processor on a big host. This engine waits for exactly
// the next timer (none pending: no wake-up at all) and runs the work on an elastic pool that
// keeps one worker and grows to eight while work waits, so a blocking task never holds back
// the others.
//
// It serves only what the library asks of an engine for client channels here: Run, RunAfter
// and Cancel. Connections, listeners and name resolution still go through the library's own
// I/O layer; Connect and CreateListener fail with "unimplemented" and GetDNSResolver gives
// none, should a later library build start asking for them.

#include <grpc/event_engine/endpoint_config.h>
#include <grpc/event_engine/event_engine.h>
#include <grpc/event_engine/memory_allocator.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/elastic_pool.h"

namespace k3::discovery {

// Thread-safe. mu_ guards timers_, deadlines_, next_id_ and stop_.
class RpcEventEngine final : public grpc_event_engine::experimental::EventEngine {
 public:
  RpcEventEngine();
  // Stops the timer thread (pending timers are dropped) and lets the pool finish queued work.
  ~RpcEventEngine() override;

  // Makes this the engine of every channel the library creates from now on in this process.
  // Must be called before the library starts (the first channel or server).
  static void Install();

  bool IsWorkerThread() override;
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override;
  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override;
  bool Cancel(TaskHandle handle) override;
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const grpc_event_engine::experimental::EndpointConfig& config,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory>
          memory_allocator_factory) override;
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const grpc_event_engine::experimental::EndpointConfig& args,
                           grpc_event_engine::experimental::MemoryAllocator memory_allocator,
                           Duration timeout) override;
  bool CancelConnect(ConnectionHandle handle) override;

 private:
  using Clock = std::chrono::steady_clock;
  TaskHandle schedule(Duration when, std::shared_ptr<absl::AnyInvocable<void()>> task);
  void submit(std::shared_ptr<absl::AnyInvocable<void()>> task);
  void timerLoop();

  ElasticPool pool_;
  std::mutex mu_;
  std::condition_variable cv_;  // a timer earlier than the first was added, or stop_
  // Pending timers by ID, and their IDs in deadline order.
  std::map<intptr_t, std::pair<Clock::time_point, std::shared_ptr<absl::AnyInvocable<void()>>>>
      timers_;
  std::multimap<Clock::time_point, intptr_t> deadlines_;
  intptr_t next_id_ = 1;
  bool stop_ = false;
  std::thread timer_;  // started last
};

}  // namespace k3::discovery
