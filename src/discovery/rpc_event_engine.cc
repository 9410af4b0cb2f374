#include "discovery/rpc_event_engine.h"

#include <utility>

#include "base/thread_name.h"

namespace k3::discovery {

namespace {
using grpc_event_engine::experimental::EventEngine;

// Whether the calling thread is one of an engine's workers or its timer thread.
thread_local bool t_engine_thread = false;

ElasticPoolOptions PoolOptions() {
  ElasticPoolOptions o;
  o.name = "k3-rpc-work";
  o.max = 8;
  o.keep = 1;
  o.idle_time = std::chrono::seconds(60);
  return o;
}
}  // namespace

RpcEventEngine::RpcEventEngine() : pool_(PoolOptions()) {
  timer_ = std::thread([this] {
    NameThisThread("k3-rpc-timer");
    t_engine_thread = true;
    timerLoop();
  });
}

RpcEventEngine::~RpcEventEngine() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  timer_.join();
  pool_.Stop();
}

void RpcEventEngine::Install() {
  grpc_event_engine::experimental::SetEventEngineFactory(
      [] { return std::make_unique<RpcEventEngine>(); });
}

bool RpcEventEngine::IsWorkerThread() { return t_engine_thread; }

std::unique_ptr<EventEngine::DNSResolver> RpcEventEngine::GetDNSResolver(
    const DNSResolver::ResolverOptions&) {
  return nullptr;
}

void RpcEventEngine::submit(std::shared_ptr<absl::AnyInvocable<void()>> task) {
  auto run = [task = std::move(task)] {
    const bool was = t_engine_thread;
    t_engine_thread = true;
    (*task)();
    t_engine_thread = was;
  };
  // A stopped pool (the engine going away) runs the task here rather than losing it.
  if (!pool_.Submit(run)) run();
}

void RpcEventEngine::Run(Closure* closure) {
  submit(std::make_shared<absl::AnyInvocable<void()>>([closure] { closure->Run(); }));
}

void RpcEventEngine::Run(absl::AnyInvocable<void()> closure) {
  submit(std::make_shared<absl::AnyInvocable<void()>>(std::move(closure)));
}

EventEngine::TaskHandle RpcEventEngine::RunAfter(Duration when, Closure* closure) {
  return schedule(when,
                  std::make_shared<absl::AnyInvocable<void()>>([closure] { closure->Run(); }));
}

EventEngine::TaskHandle RpcEventEngine::RunAfter(Duration when,
                                                 absl::AnyInvocable<void()> closure) {
  return schedule(when, std::make_shared<absl::AnyInvocable<void()>>(std::move(closure)));
}

EventEngine::TaskHandle RpcEventEngine::schedule(Duration when,
                                                 std::shared_ptr<absl::AnyInvocable<void()>> task) {
  const Clock::time_point at = Clock::now() + std::max(when, Duration::zero());
  bool first = false;
  intptr_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    timers_.emplace(id, std::make_pair(at, std::move(task)));
    auto it = deadlines_.emplace(at, id);
    first = it == deadlines_.begin();
  }
  if (first) cv_.notify_one();
  return TaskHandle{{id, 0}};
}

bool RpcEventEngine::Cancel(TaskHandle handle) {
  std::shared_ptr<absl::AnyInvocable<void()>> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = timers_.find(handle.keys[0]);
  if (it == timers_.end()) return false;
  auto [lo, hi] = deadlines_.equal_range(it->second.first);
  for (auto d = lo; d != hi; ++d) {
    if (d->second == it->first) {
      deadlines_.erase(d);
      break;
    }
  }
  dropped = std::move(it->second.second);
  timers_.erase(it);
  return true;
}

void RpcEventEngine::timerLoop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (deadlines_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const Clock::time_point first = deadlines_.begin()->first;
    if (Clock::now() < first) {
      cv_.wait_until(lock, first);
      continue;
    }
    const intptr_t id = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    auto it = timers_.find(id);
    auto task = std::move(it->second.second);
    timers_.erase(it);
    lock.unlock();
    submit(std::move(task));
    lock.lock();
  }
}

absl::StatusOr<std::unique_ptr<EventEngine::Listener>> RpcEventEngine::CreateListener(
    Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>,
    const grpc_event_engine::experimental::EndpointConfig&,
    std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory>) {
  return absl::UnimplementedError("this event engine makes no listeners");
}

EventEngine::ConnectionHandle RpcEventEngine::Connect(
    OnConnectCallback on_connect, const ResolvedAddress&,
    const grpc_event_engine::experimental::EndpointConfig&,
    grpc_event_engine::experimental::MemoryAllocator, Duration) {
  auto cb = std::make_shared<OnConnectCallback>(std::move(on_connect));
  Run([cb] { (*cb)(absl::UnimplementedError("this event engine makes no connections")); });
  return ConnectionHandle{{0, 0}};
}

bool RpcEventEngine::CancelConnect(ConnectionHandle) { return false; }

}  // namespace k3::discovery
