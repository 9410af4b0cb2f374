#include "collect/sampling_loops.h"

#include <chrono>

#include "base/thread_name.h"

namespace k3::collect {

SamplingLoops::SamplingLoops(SamplingRoutines routines, Clock& clock,
                             config::ConfigSource config)
    : routines_(std::move(routines)), clock_(clock), config_(std::move(config)) {}

SamplingLoops::~SamplingLoops() { Stop(); }

void SamplingLoops::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  main_ = std::thread([this] {
    NameThisThread("k3-sample-1s");
    initDataHistory();
  });
}

void SamplingLoops::initDataHistory() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    loops_.emplace_back([this] {
      NameThisThread("k3-sample-net");
      loop(routines_.update_ifstats, [this] { return netPause(); });
    });
    loops_.emplace_back([this] {
      NameThisThread("k3-sample-proc");
      loop(routines_.update_process, [this] { return processPause(); });
    });
    loops_.emplace_back([this] {
      NameThisThread("k3-sample-cproc");
      loop(routines_.update_common_process, [this] { return commonProcessPause(); });
    });
    if (routines_.kernel_log) {
      std::thread([watch = routines_.kernel_log, dir = config_()->log.logdir] {
        NameThisThread("k3-klog");
        watch(dir);
      }).detach();
    }
  }
  loop(
      [this] {
        if (routines_.update_cpu) routines_.update_cpu();
        if (routines_.update_disk) routines_.update_disk();
      },
      [] { return int64_t{1}; });
}

void SamplingLoops::loop(const std::function<void()>& routine,
                         const std::function<int64_t()>& pause) {
  while (!stopping_.load()) {
    if (routine) routine();
    if (stopping_.load()) break;
    clock_.SleepFor(std::chrono::seconds(pause()));
  }
}

int64_t SamplingLoops::netPause() {
  auto cfg = config_();
  int64_t s = cfg->IntervalNet();
  if (s <= 0) {
    s = 60;
    cfg->SetIntervalNet(s);
  }
  return s;
}

int64_t SamplingLoops::processPause() {
  auto cfg = config_();
  int64_t s = cfg->IntervalAgent();
  if (s <= 0) {
    s = 10;
    cfg->SetIntervalAgent(s);
  }
  return s;
}

int64_t SamplingLoops::commonProcessPause() {
  auto cfg = config_();
  int64_t s = cfg->TransferInterval();
  if (s <= 0) {
    s = 60;
    cfg->SetTransferInterval(s);
  }
  // With a 1 s period half of it is 0 whole seconds: keep at least one second between runs
  // so the loop never spins.
  return std::max<int64_t>(s / 2, 1);
}

void SamplingLoops::Stop() {
  std::thread main;
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    main.swap(main_);
  }
  if (main.joinable()) main.join();
  {
    std::lock_guard lock(mu_);
    loops.swap(loops_);
  }
  for (std::thread& t : loops) t.join();
}

}  // namespace k3::collect
