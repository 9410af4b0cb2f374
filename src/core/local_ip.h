#pragma once

// Finding the host's local address when the configuration names none: first the address the
// SSH server is told to listen on, else the local end of a TCP connection to one of the
// ZooKeeper addresses of the configuration.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/clock.h"

namespace k3::config {

// Thread-compatible: callers must synchronize. How ResolveLocalIp looks and waits; the defaults
// are the agent's. The clock must outlive the resolution.
struct LocalIpOptions {
  std::string root = "/";  // the SSH server configuration is <root>/etc/ssh/sshd_config
  Clock& clock;            // waits between connection attempts
  std::chrono::milliseconds dial_timeout{10'000};
  int attempts = 10;  // per ZooKeeper address
  std::chrono::milliseconds wait{6'000};  // after each failed attempt
};

// Whether a ListenAddress value may serve as the local address: a private IPv4 address
// (10/8, 172.16/12, 192.168/16; an IPv4-mapped IPv6 address counts as its IPv4 form), never
// an unspecified, loopback or link-local one, nor any other IPv6 address.
bool UsableListenAddress(std::string_view address);

// The value of the first "ListenAddress <address>" line of <root>/etc/ssh/sshd_config whose
// address passes UsableListenAddress; nullopt when there is none or the file cannot be read
// (logged at error level).
std::optional<std::string> SshListenAddress(const std::string& root);

// Finds the local address (SSH server configuration, then a connection to each address of
// the current record's `zk` in turn) and stores it as the current record's ip. `startup`
// sends the success line to the console log instead of the leveled logger. Fails when no
// address can be found, with the console line to print.
Status ResolveLocalIp(const LocalIpOptions& options, bool startup);

// ResolveLocalIp with the default options, waiting on `clock`. At start-up a failure ends the
// process with status 1; later (the refresh) a failure is logged and the address in use is kept.
void InitLocalIp(Clock& clock, bool startup);

}  // namespace k3::config
