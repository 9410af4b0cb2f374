#include "status/health.h"

#include <fmt/format.h>

#include "status/time_text.h"

namespace k3::status {
namespace {

int64_t Int(const json::Json& j, const char* key, int64_t fallback = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : fallback;
}

std::string Text(const json::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result refers into `j` or to the static empty object, never to a temporary, so callers can
// nest calls and loop over items() of it.
const json::Json& Child(const json::Json& j, const char* key) {
  static const json::Json kEmpty = json::Json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}

// The reasons one service gives; `down` set when it delivers nothing for too long.
void JudgeService(const std::string& name, const json::Json& svc, int64_t now, int64_t started,
                  bool can_be_down, std::vector<std::string>& reasons, bool& down) {
  if (svc.empty() || !svc.value("configured", true)) return;
  const int64_t failures = Int(svc, "consecutive_failures");
  const std::string last_error = Text(svc, "last_error");
  // BuildStatus writes null for a success that never happened; null is no number, so Int then
  // yields `started`.
  const int64_t since = Int(svc, "last_success", started);
  // With now 1000 and since 400 the span is 600, which already counts as down, and one failed call
  // is enough for it. Failures must be above 0, so a service that merely had no calls is not
  // reported.
  if (can_be_down && failures > 0 && now - since >= kDownAfter) {
    down = true;
    reasons.push_back(fmt::format("{}: nothing delivered for {} ({} failures in a row, last: {})",
                                  name, Span(now - since), Thousands(failures), last_error));
    // The down reason already carries the failure count and the last error, so the same failures
    // are not listed again as a back-off or a run.
    return;
  }
  const json::Json& backoff = Child(svc, "backoff");
  if (backoff.value("open", false)) {
    reasons.push_back(fmt::format("{}: {} failures, back-off until {}", name, Thousands(failures),
                                  LocalTimeOfDay(Int(backoff, "until"))));
  } else if (failures >= kFailuresInARow) {
    reasons.push_back(fmt::format("{}: {} failures in a row, last: {}", name, Thousands(failures),
                                  last_error));
  }
}

}  // namespace

Health JudgeHealth(const json::Json& record) {
  std::vector<std::string> reasons;
  bool down = false;
  const int64_t now = Int(record, "now");
  const int64_t started = Int(record, "started", now);

  const json::Json& services = Child(record, "services");
  for (const char* name : {"transfer", "gray", "heartbeat"}) {
    JudgeService(name, Child(services, name), now, started,
                 /*can_be_down=*/std::string(name) == "transfer", reasons, down);
  }

  for (const auto& [name, dir] : Child(record, "resend").items()) {
    const int64_t samples = Int(dir, "samples");
    const int64_t oldest = Int(dir, "oldest_age_s");
    if (samples > 0 && oldest >= kBacklogAge) {
      reasons.push_back(fmt::format("resend{}: {} samples waiting, oldest {}",
                                    name == "transfer" ? "" : " " + name, Thousands(samples),
                                    Span(oldest)));
    }
  }

  const json::Json& queue = Child(record, "queue");
  const int64_t depth = Int(queue, "depth");
  const int64_t capacity = Int(queue, "capacity");
  if (capacity > 0 && depth * 10 >= capacity * 9) {
    reasons.push_back(fmt::format("queue: {} of {} samples waiting", Thousands(depth),
                                  Thousands(capacity)));
  }

  const json::Json& zk = Child(record, "zookeeper");
  if (!zk.empty()) {
    const std::string state = Text(Child(zk, "session"), "state");
    if (state != "HasSession" && state != "Connected") {
      reasons.push_back(
          fmt::format("zookeeper: no session{}", state.empty() ? "" : " (" + state + ")"));
    }
    for (const auto& [name, svc] : Child(zk, "services").items()) {
      const std::string err = Text(svc, "last_error");
      if (!err.empty()) reasons.push_back(fmt::format("zookeeper: lookup of {} fails: {}", name, err));
    }
  }

  const json::Json& klog = Child(record, "kernel_log");
  if (klog.value("unrecognised", false)) {
    reasons.push_back(fmt::format("kernel log: no kernel line recognised in {} lines of {}",
                                  Thousands(Int(klog, "lines_read")), Text(klog, "file")));
  }

  Health h;
  h.state = down ? "down" : reasons.empty() ? "ok" : "degraded";
  h.reasons = std::move(reasons);
  return h;
}

}  // namespace k3::status
