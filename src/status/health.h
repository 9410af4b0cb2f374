#pragma once

// The health line of the status record, judged from the record itself (status_record.h), so that
// every reason names what the record shows:
//
//   down      the transfer service has delivered nothing for kDownAfter while calls fail
//             (counted from the last success, or from the start when there was none)
//   degraded  a back-off window is open; a service failed kFailuresInARow calls in a row; the
//             resend store holds samples older than kBacklogAge; the receive queue is at least
//             90% full; ZooKeeper has no session; a name lookup fails; the kernel-log watch
//             reads lines none of which it recognises as the kernel's (a kernel log device that
//             cannot be read is shown in the record but left out: hosts and containers without
//             one are common)
//   ok        none of these
//
// A service that is not configured (the gray transfer service without transfer.gray, the
// heartbeat service before its first call) never counts.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace k3::status {

inline constexpr int64_t kDownAfter = 600;      // seconds
inline constexpr int64_t kFailuresInARow = 3;
inline constexpr int64_t kBacklogAge = 300;     // seconds

struct Health {
  std::string state;  // "ok", "degraded" or "down"
  std::vector<std::string> reasons;
};

// Judges `record` (whose "now" is the time of judgement).
Health JudgeHealth(const json::Json& record);

}  // namespace k3::status
