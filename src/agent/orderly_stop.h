#pragma once

// The agent's stop after a termination signal: bounded in time, nothing it took is lost.

#include <chrono>

#include "delivery/receive_data.h"
#include "delivery/resend_store.h"

namespace k3::agent {

// Everything below happens within this time of the signal.
inline constexpr std::chrono::milliseconds kStopBudget{5000};
// The part of it the logger gets at the end to write out its pending lines.
inline constexpr std::chrono::milliseconds kLogFlushBudget{400};

// Stops the agent and ends the process with status 0 within kStopBudget of `signalled`:
// refuses further samples (which ends the collector groups' passes), stops the resend readers,
// delivers what the time allows of the receive queue and the current batch and appends the
// rest to the resend store (ReceiveData::Shutdown), writes "[main] stopping agent ok" to the
// console log and gives the logger a bounded moment to write. The process ends with _exit, so
// no destructor of a process-wide object runs while the detached tasks still use it.
[[noreturn]] void StopAgent(delivery::ReceiveData& receive, delivery::ResendStore* store,
                            std::chrono::steady_clock::time_point signalled);

}  // namespace k3::agent
