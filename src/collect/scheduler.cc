#include "collect/scheduler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/thread_name.h"
#include "log/logger.h"

namespace k3::collect {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The pass workers' name while no pass runs.
constexpr std::string_view kPassWorkerName = "k3-sched-pass";

}  // namespace

std::string GroupThreadName(const CollectorGroup& group) {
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

void Scheduler::Collect(const std::vector<CollectorGroup>& mappers) {
  clock_.SleepFor(seconds(1));
  if (!config_()->transfer.enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return;
  }
  std::lock_guard lock(mu_);
  if (stopped_ || pool_) return;
  const Clock::time_point now = clock_.Now();
  for (const CollectorGroup& group : mappers) {
    if (group.Fs.empty()) continue;
    const int64_t period = group.Interval > 0 ? group.Interval : 60;
    const seconds p(period);
    Group& g = groups_.emplace_back(Group{group, p, now + seconds(random_.Int(period)) + p});
    g.status.name = group.Fs.front().name;
    g.status.period_seconds = period;
  }
  if (groups_.empty()) return;
  // A group never runs two passes at once, so one worker per group is the most ever needed.
  pool_ = std::make_unique<ElasticPool>(ElasticPoolOptions{
      std::string(kPassWorkerName), groups_.size(), 1, kPassWorkerIdle, /*start_when_busy=*/false});
  dispatcher_ = std::thread([this] {
    NameThisThread("k3-sched");
    dispatch();
  });
}

int64_t Scheduler::RunPass(const CollectorGroup& group, Clock::time_point tick) {
  return runCountedPass(group, tick).queued;
}

Scheduler::PassOutcome Scheduler::runCountedPass(const CollectorGroup& group,
                                                 Clock::time_point tick) {
  PassOutcome outcome;
  Samples pass;
  for (const Collector& c : group.Fs) {
    CollectResult items = c.fn();
    if (!items) {
      outcome.failed.push_back(c.name);
      log::ERRORF("[cron][collect] items is nil, func name: {}", c.name);
    } else if (items->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: {}", c.name);
    } else {
      for (MetricValuePtr& s : *items) pass.push_back(std::move(s));
    }
  }
  const auto count = static_cast<int64_t>(pass.size());
  outcome.produced = count;
  produced_.Add(clock_.Now(), count);
  stats_.BuiltInSampleCount.fetch_add(count);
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
    stats_.LastUploadTime.store(duration_cast<seconds>(clock_.Now().time_since_epoch()).count());
  }
  outcome.queued = queued;
  return outcome;
}

std::vector<GroupStatus> Scheduler::Groups() const {
  std::lock_guard lock(mu_);
  std::vector<GroupStatus> out;
  out.reserve(groups_.size());
  for (const Group& g : groups_) out.push_back(g.status);
  return out;
}

void Scheduler::dispatch() {
  // When a pass queued behind a busy worker gets a worker of its own (max: none waits). Only
  // this task uses it.
  Clock::time_point grow_at = Clock::time_point::max();
  while (!stopping_.load()) {
    const Clock::time_point now = clock_.Now();
    if (grow_at <= now) {
      pool_->Grow();
      grow_at = Clock::time_point::max();
    }
    Clock::time_point wake = Clock::time_point::max();
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < groups_.size(); ++i) {
        Group& g = groups_[i];
        if (g.due <= now) {
          // The tick `due` fell due; ticks that fell due after it were dropped: the next one is
          // the first boundary after now.
          g.due += g.period * ((now - g.due) / g.period + 1);
          if (g.running) {
            g.pending = true;  // one at most: a second overrun tick is dropped here
          } else if (pool_->Submit([this, i, now] { runPasses(i, now); })) {
            g.running = true;
          }
        }
        wake = std::min(wake, g.due);
      }
    }
    if (grow_at == Clock::time_point::max() && pool_->Waiting()) {
      grow_at = now + kPassWorkerGrowAfter;
    }
    wake = std::min(wake, grow_at);
    // Rounded up, so a wake-up a little early sleeps again rather than spins.
    clock_.SleepFor(std::chrono::ceil<milliseconds>(wake - now));
  }
}

void Scheduler::runPasses(size_t index, Clock::time_point tick) {
  const CollectorGroup& group = groups_[index].group;
  NameThisThread(GroupThreadName(group));
  for (;;) {
    std::optional<PassOutcome> outcome;
    if (!stopping_.load()) outcome = runCountedPass(group, tick);
    const Clock::time_point end = clock_.Now();
    std::lock_guard lock(mu_);
    Group& g = groups_[index];
    if (outcome) {
      g.status.last_run = tick;
      g.status.last_duration_ms = std::max<int64_t>(duration_cast<milliseconds>(end - tick).count(), 0);
      g.status.last_samples = outcome->produced;
      g.status.failures += static_cast<int64_t>(outcome->failed.size());
      if (!outcome->failed.empty()) {
        g.status.last_error = fmt::format("{} returned no samples", fmt::join(outcome->failed, ", "));
      }
    }
    if (stopping_.load() || !g.pending) {
      g.running = false;
      break;
    }
    // A tick fell due while the pass ran: its pass starts at once.
    g.pending = false;
    tick = clock_.Now();
  }
  NameThisThread(kPassWorkerName);
}

void Scheduler::Stop() {
  std::thread dispatcher;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    dispatcher.swap(dispatcher_);
  }
  if (dispatcher.joinable()) dispatcher.join();
  // Only the dispatcher submits, and Collect starts nothing once stopped_ is set.
  if (pool_) pool_->Stop();
}

}  // namespace k3::collect
