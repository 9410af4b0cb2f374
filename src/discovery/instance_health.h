#pragma once

// Which instances of a service a caller should call now.
//
// Each failed call to an instance that points at the instance itself (no answer in time, the
// instance unreachable or refusing the connection, or overloaded) makes it avoided for a while:
// the first failure in a row for a pause drawn between half and all of kFirstAvoid, each further
// one for twice as long, up to kLastAvoid. Drawing the pause spreads the moment a fleet tries
// the instance again, so that agents do not all return to it at once. An answer from the
// instance ends its avoidance and its run of failures.
//
// A choice (ChooseInstance) takes the instances the name service lists, leaves out those that
// failed earlier attempts of the same send and those avoided now, and draws one of the rest.
// When every listed instance failed the send or is avoided, it still picks one: first among
// those that did not fail the send, then among all listed, so a send is never refused for want
// of a healthy instance.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/result.h"
#include "core/clock.h"

namespace k3::discovery {

// Whether a failed call says something about the instance called (deadline passed, unavailable,
// resource exhausted), as opposed to the request or the caller (a refused token, a cancel).
bool InstanceFault(grpc::StatusCode code);

// Thread-safe: the table is guarded by mu_.
class InstanceHealth {
 public:
  static constexpr std::chrono::seconds kFirstAvoid{20};
  static constexpr std::chrono::seconds kLastAvoid{160};

  // `clock` and `random` must outlive the instance.
  InstanceHealth(Clock& clock, Random& random);

  // A call to `addr` failed for a reason of the instance's own: it is avoided from now on for
  // the pause its run of failures asks for. Returns that pause.
  std::chrono::milliseconds Failed(const std::string& addr);
  // `addr` answered: it is no longer avoided. True when it was avoided (or failing) until now.
  bool Answered(const std::string& addr);
  // Whether `addr` is avoided now.
  bool Avoided(const std::string& addr);
  // Forgets every address not in `listed` (instances that left the name service).
  void Retain(const std::set<std::string>& listed);
  // Address -> end of its avoidance, for every address avoided now.
  std::map<std::string, Clock::time_point> AvoidedNow();
  // The pause of failure number `failures` in a row (1 for the first), drawn from `random`.
  static std::chrono::milliseconds AvoidPause(int failures, Random& random);

 private:
  // Thread-compatible: guarded by the table's mutex.
  struct State {
    int failures = 0;  // failed calls in a row
    Clock::time_point until{};
  };
  Clock& clock_;
  Random& random_;
  std::mutex mu_;
  std::map<std::string, State> table_;  // guarded by mu_
};

// Thread-compatible: callers must synchronize.
// The instance chosen for one call, and the instances whose idle connections it may reuse
// instead (all acceptable now, the chosen one among them).
struct InstanceChoice {
  std::string addr;
  std::set<std::string> usable;
};

// Chooses among `listed` as described at the top of this file; `failed` holds the instances
// the earlier attempts of the same send failed on. Fails when `listed` is empty.
Result<InstanceChoice> ChooseInstance(const std::set<std::string>& listed,
                                      const std::set<std::string>& failed, InstanceHealth& health,
                                      Random& random);

}  // namespace k3::discovery
