#pragma once

#include <functional>
#include <string>

namespace k3::agent {

// The text name of a termination signal ("terminated", "interrupt", "quit").
std::string SignalName(int signo);

// From now on SIGHUP no longer ends the process: each one is queued for WaitForStopSignal, which
// answers it. Before this call SIGHUP has its default effect.
void CatchHangups();

// Subscribes to SIGINT, SIGTERM and SIGQUIT (until now they keep their default effect), blocks
// until the first arrives, writes the two stop lines and returns the signal number. While it
// waits, SIGHUP (also one queued since CatchHangups) runs `on_hangup` on this task; the hangups
// that arrive while it runs are answered by one more run, so a burst costs a few runs, never one
// per signal, and never two at once. A stop signal queued with hangups wins over them.
int WaitForStopSignal(const std::function<void()>& on_hangup);

}  // namespace k3::agent
