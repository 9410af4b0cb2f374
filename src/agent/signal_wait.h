#pragma once

#include <string>

namespace k3::agent {

// The text name of a termination signal ("terminated", "interrupt", "quit").
std::string SignalName(int signo);

// Subscribes to SIGINT, SIGTERM and SIGQUIT (until now they keep their default effect), blocks
// until the first arrives, writes the two stop lines and returns the signal number.
int WaitForStopSignal();

}  // namespace k3::agent
