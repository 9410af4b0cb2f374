#include "discovery/instance_health.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace k3::discovery {

bool InstanceFault(grpc::StatusCode code) {
  return code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::UNAVAILABLE ||
         code == grpc::StatusCode::RESOURCE_EXHAUSTED;
}

InstanceHealth::InstanceHealth(Clock& clock, Random& random) : clock_(clock), random_(random) {}

std::chrono::milliseconds InstanceHealth::AvoidPause(int failures, Random& random) {
  int64_t pause = std::chrono::milliseconds(kFirstAvoid).count();
  const int64_t last = std::chrono::milliseconds(kLastAvoid).count();
  for (int i = 1; i < failures && pause < last; ++i) pause *= 2;
  pause = std::min(pause, last);
  const int64_t half = pause / 2;
  return std::chrono::milliseconds(pause - half + random.Int(half + 1));
}

std::chrono::milliseconds InstanceHealth::Failed(const std::string& addr) {
  const Clock::time_point now = clock_.Now();
  std::lock_guard lock(mu_);
  State& s = table_[addr];
  ++s.failures;
  const std::chrono::milliseconds pause = AvoidPause(s.failures, random_);
  s.until = now + pause;
  return pause;
}

bool InstanceHealth::Answered(const std::string& addr) {
  std::lock_guard lock(mu_);
  return table_.erase(addr) > 0;
}

bool InstanceHealth::Avoided(const std::string& addr) {
  const Clock::time_point now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = table_.find(addr);
  return it != table_.end() && now < it->second.until;
}

void InstanceHealth::Retain(const std::set<std::string>& listed) {
  std::lock_guard lock(mu_);
  std::erase_if(table_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

std::map<std::string, Clock::time_point> InstanceHealth::AvoidedNow() {
  const Clock::time_point now = clock_.Now();
  std::map<std::string, Clock::time_point> out;
  std::lock_guard lock(mu_);
  for (const auto& [addr, s] : table_) {
    if (now < s.until) out.emplace(addr, s.until);
  }
  return out;
}

Result<InstanceChoice> ChooseInstance(const std::set<std::string>& listed,
                                      const std::set<std::string>& failed, InstanceHealth& health,
                                      Random& random) {
  if (listed.empty()) return Error{"no instance listed"};
  health.Retain(listed);
  std::set<std::string> untried;  // listed, not failed in this send
  std::set_difference(listed.begin(), listed.end(), failed.begin(), failed.end(),
                      std::inserter(untried, untried.end()));
  std::set<std::string> healthy;  // and not avoided either
  for (const auto& addr : untried) {
    if (!health.Avoided(addr)) healthy.insert(addr);
  }
  InstanceChoice choice;
  choice.usable = !healthy.empty() ? std::move(healthy) : !untried.empty() ? std::move(untried)
                                                                           : listed;
  auto it = choice.usable.begin();
  std::advance(it, random.Int(static_cast<int64_t>(choice.usable.size())));
  choice.addr = *it;
  return choice;
}

}  // namespace k3::discovery
