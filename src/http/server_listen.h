#pragma once

// Opening the listening socket of one HTTP listener.
//
// The server opens its sockets itself, rather than letting the HTTP library do it, so that a
// failure can be reported with its cause: the caller prints the error and gives up, and an
// operator needs to see whether the port is taken or the address is not on this host.

#include <string>

#include "base/result.h"

namespace k3::http {

// A bound, listening, non-blocking TCP socket.
struct ListenSocket {
  int fd = -1;
  int port = 0;  // the bound port (the system's choice when 0 was asked for)
};

// "ip:port", with IPv6 literals in square brackets ("[::1]:80").
std::string JoinHostPort(const std::string& ip, int port);

// The error text for a failed socket call `op` ("socket", "bind", "listen", ...) on `address`
// with errno `err`, e.g. "listen tcp 1.2.3.4:80: bind: cannot assign requested address".
std::string ListenErrorText(const std::string& address, const std::string& op, int err);

// Opens a TCP listener on `ip` (an IPv4 or IPv6 literal; empty = every IPv4 address) and `port`
// (0 = chosen by the system). Host names are not resolved. The socket has SO_REUSEADDR, so a
// restarted agent can bind at once while old connections linger in TIME_WAIT, but not
// SO_REUSEPORT: a second listener on the same address and port fails with "address already in
// use".
Result<ListenSocket> OpenListenSocket(const std::string& ip, int port);

}  // namespace k3::http
