#pragma once

// Telling the service manager how the start and the stop go: the datagram protocol behind
// systemd's Type=notify services. The manager names a local datagram socket in the environment
// variable NOTIFY_SOCKET, a path ("/run/systemd/notify") or, with a leading '@', a name in the
// abstract namespace; each message is one datagram of newline-separated assignments such as
// "READY=1" or "STOPPING=1". Started by anything else, the agent finds no such variable and
// sends nothing.

#include <string>
#include <string_view>

#include "base/result.h"

namespace k3::agent {

// Sends `state` to the socket named by `socket_name` (as NOTIFY_SOCKET gives it). An empty name
// sends nothing and succeeds. A name that is neither a path nor an abstract name, or that does
// not fit a socket address, fails, and so does a socket that does not take the datagram.
Status NotifySocket(const std::string& socket_name, std::string_view state);

// NotifySocket with the socket of the environment's NOTIFY_SOCKET (nothing when unset).
// Thread-safe.
Status NotifyServiceManager(std::string_view state);

}  // namespace k3::agent
