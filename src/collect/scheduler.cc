#include "collect/scheduler.h"

#include <cctype>
#include <chrono>
#include <string_view>

#include "base/thread_name.h"
#include "log/logger.h"

namespace k3::collect {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string GroupThreadName(const FuncsAndInterval& group) {
  std::string_view first = group.Fs.empty() ? std::string_view() : group.Fs.front().name;
  if (first.ends_with("Metrics")) first.remove_suffix(7);
  std::string name = "k3-sched-";
  for (char c : first) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.substr(0, kMaxThreadName);
}

Scheduler::Scheduler(PutFunc put, CollectStats& stats, Clock& clock, Random& random,
                     config::ConfigSource config)
    : put_(std::move(put)),
      stats_(stats),
      clock_(clock),
      random_(random),
      config_(std::move(config)) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Collect(const std::vector<FuncsAndInterval>& mappers) {
  clock_.SleepFor(seconds(1));
  if (!config_()->transfer.enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return;
  }
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (const FuncsAndInterval& group : mappers) {
    if (group.Fs.empty()) continue;
    tasks_.emplace_back([this, group] {
      NameThisThread(GroupThreadName(group));
      groupLoop(group);
    });
  }
}

int64_t Scheduler::RunPass(const FuncsAndInterval& group, Clock::time_point tick) {
  Samples pass;
  for (const Collector& c : group.Fs) {
    CollectResult items = c.fn();
    if (!items) {
      log::ERRORF("[cron][collect] items is nil, func name: {}", c.name);
    } else if (items->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: {}", c.name);
    } else {
      for (MetricValuePtr& s : *items) pass.push_back(std::move(s));
    }
  }
  const auto count = static_cast<int64_t>(pass.size());
  stats_.BuiltInProcesNum.fetch_add(count);
  stats_.RecordLatency(duration_cast<milliseconds>(clock_.Now() - tick).count());

  const int64_t stamp = duration_cast<seconds>(tick.time_since_epoch()).count();
  int64_t queued = 0;
  for (MetricValuePtr& s : pass) {
    s->set_endpoint(config_()->Ip());
    s->set_timestamp(stamp);
    s->set_frequency(group.Interval);
    if (!put_(std::move(s))) break;  // the queue stopped: the agent is shutting down
    ++queued;
  }
  if (queued > 0) {
    stats_.LastUploadTime.store(
        duration_cast<seconds>(clock_.Now().time_since_epoch()).count());
  }
  return queued;
}

void Scheduler::groupLoop(FuncsAndInterval group) {
  const int64_t period = group.Interval > 0 ? group.Interval : 60;
  const seconds p(period);
  clock_.SleepFor(seconds(random_.Int(period)));
  Clock::time_point next = clock_.Now() + p;
  while (!stopping_.load()) {
    const Clock::time_point now = clock_.Now();
    if (now < next) {
      clock_.SleepFor(duration_cast<milliseconds>(next - now));
      continue;  // re-check: a clock may wake early
    }
    // `next` fell due. Ticks that fell due after it while the previous pass ran were dropped:
    // the following tick is the first boundary after this pass starts.
    const Clock::time_point tick = clock_.Now();
    const auto missed = (tick - next) / p;
    next += p * (missed + 1);
    RunPass(group, tick);
  }
}

void Scheduler::Stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

}  // namespace k3::collect
