#include "collect/sampling_loops.h"

#include <algorithm>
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
    slow_ = std::thread([this] {
      NameThisThread("k3-sample");
      slowLoops();
    });
    if (routines_.kernel_log) {
      std::thread([watch = routines_.kernel_log, dir = config_()->log.logdir] {
        NameThisThread("k3-klog");
        watch(dir);
      }).detach();
    }
  }
  fastLoop();
}

void SamplingLoops::fastLoop() {
  while (!stopping_.load()) {
    if (routines_.update_cpu) routines_.update_cpu();
    if (routines_.update_disk) routines_.update_disk();
    if (stopping_.load()) break;
    clock_.SleepFor(std::chrono::seconds(1));
  }
}

void SamplingLoops::slowLoops() {
  struct Loop {
    const std::function<void()>& routine;
    int64_t (SamplingLoops::*pause)();
    Clock::time_point due;        // the next run
    std::chrono::seconds last{};  // the pause that led to `due`
  };
  const Clock::time_point start = clock_.Now();
  Loop loops[] = {{routines_.update_ifstats, &SamplingLoops::netPause, start},
                  {routines_.update_process, &SamplingLoops::processPause, start},
                  {routines_.update_common_process, &SamplingLoops::commonProcessPause, start}};
  while (!stopping_.load()) {
    Clock::time_point now = clock_.Now();
    Clock::time_point wake = Clock::time_point::max();
    for (Loop& l : loops) {
      if (l.due > now + l.last) l.due = now + l.last;  // the clock was set back
      if (l.due <= now) {
        if (l.routine) l.routine();
        if (stopping_.load()) return;
        now = clock_.Now();  // the pause starts when the routine returns
        l.last = std::chrono::seconds((this->*l.pause)());
        l.due = now + l.last;
      }
      wake = std::min(wake, l.due);
    }
    // Rounded up, so a wake-up a little early sleeps again rather than spins; a loop that fell
    // due while the others ran gets no sleep at all.
    clock_.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(wake - clock_.Now()));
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
  std::thread slow;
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
    slow.swap(slow_);
  }
  if (slow.joinable()) slow.join();
}

}  // namespace k3::collect
