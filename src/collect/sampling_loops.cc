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
  thread_ = std::thread([this] {
    NameThisThread("k3-sample");
    initDataHistory();
  });
}

void SamplingLoops::initDataHistory() {
  if (stopping_.load()) return;
  if (routines_.kernel_log) {
    std::thread([watch = routines_.kernel_log, dir = config_()->log.logdir] {
      NameThisThread("k3-klog");
      watch(dir);
    }).detach();
  }
  runLoops();
}

void SamplingLoops::fast() {
  if (routines_.update_cpu) routines_.update_cpu();
  if (routines_.update_disk) routines_.update_disk();
}

void SamplingLoops::runLoops() {
  struct Loop {
    std::function<void()> routine;
    int64_t (SamplingLoops::*pause)();
    Clock::time_point due;        // the next run
    std::chrono::seconds last{};  // the pause that led to `due`
  };
  const Clock::time_point start = clock_.Now();
  // The fast loop comes first: it runs before any other that is due at the same time.
  Loop loops[] = {{[this] { fast(); }, &SamplingLoops::fastPause, start},
                  {routines_.update_ifstats, &SamplingLoops::netPause, start},
                  {routines_.update_process, &SamplingLoops::processPause, start},
                  {routines_.update_common_process, &SamplingLoops::commonProcessPause, start}};
  while (!stopping_.load()) {
    const Clock::time_point now = clock_.Now();
    Clock::time_point wake = Clock::time_point::max();
    Loop* next = nullptr;
    for (Loop& l : loops) {
      if (l.due > now + l.last) l.due = now + l.last;  // the clock was set back
      wake = std::min(wake, l.due);
      // The fast loop when due; else the one that fell due first (the first in the table on a
      // tie). One routine at a time, so the fast loop waits for at most one other routine.
      if (l.due <= now && (next == nullptr || (next != &loops[0] && l.due < next->due))) {
        next = &l;
      }
    }
    if (next == nullptr) {
      // Rounded up, so a wake-up a little early sleeps again rather than spins. After a fast
      // run alone this is a sleep of exactly 1 s.
      clock_.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(wake - now));
      continue;
    }
    if (next->routine) next->routine();
    if (stopping_.load()) return;
    // The pause starts when the routine returns.
    next->last = std::chrono::seconds((this->*next->pause)());
    next->due = clock_.Now() + next->last;
  }
}

int64_t SamplingLoops::fastPause() { return 1; }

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
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace k3::collect
