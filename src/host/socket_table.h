#pragma once

// The host's TCP and UDP sockets, read from the kernel without running a program: a netlink
// `sock_diag` dump (IPv4 and IPv6, filtered by state in the kernel), or, where netlink is refused
// (seccomp, a container without the diag modules), the text tables /proc/net/tcp, tcp6, udp and
// udp6. Only a socket's state and local port are kept.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/host_fs.h"

namespace k3::host {

// Socket states as the kernel numbers them (TCP; an unconnected UDP socket is kTcpClose, a
// connected one kTcpEstablished).
inline constexpr uint8_t kTcpEstablished = 1;
inline constexpr uint8_t kTcpTimeWait = 6;
inline constexpr uint8_t kTcpClose = 7;
inline constexpr uint8_t kTcpCloseWait = 8;
inline constexpr uint8_t kTcpListen = 10;

// One bit per state, as the kernel's filter takes them.
constexpr uint32_t StateBit(uint8_t state) { return 1u << state; }
// Every state a socket listing shows (1 to 12); leaves out the "bound, inactive" sockets newer
// kernels can also report.
inline constexpr uint32_t kAllSocketStates = (1u << 13) - 2;

struct SocketRecord {
  uint8_t state = 0;
  uint16_t local_port = 0;
  bool operator==(const SocketRecord&) const = default;
};

enum class SocketProtocol { kTcp, kUdp };

// Parses /proc/net/tcp, tcp6, udp or udp6: one record per socket line whose state is in
// `state_mask`. The local address is "HEXADDR:HEXPORT" for both families (an IPv4 peer of an
// IPv6 socket shows as a v4-mapped address; only the port after the colon is used). The header
// and lines that do not have that shape are skipped.
std::vector<SocketRecord> ParseProcNetSockets(std::string_view text, uint32_t state_mask);

// Parses one buffer of netlink messages answering a sock_diag dump, appending a record per
// socket. Ok(true) once the dump's end message was seen; an error message of the kernel is an
// error value carrying its reason.
Result<bool> ParseDiagMessages(std::string_view buffer, std::vector<SocketRecord>& out);

// One sock_diag dump of `protocol` for `family` (AF_INET or AF_INET6; AF_UNSPEC for TCP: both
// in one walk of the kernel's tables), filtered to the states of `state_mask`. Fails when
// netlink cannot be used (the error names the reason).
Result<std::vector<SocketRecord>> DiagDump(SocketProtocol protocol, int family,
                                           uint32_t state_mask);

// Thread-safe: the fall-back flags are atomic, the rest is immutable.
class SocketTable {
 public:
  // `use_netlink` false reads only the text tables (tests point `fs` at a fixture tree).
  explicit SocketTable(HostFs fs, bool use_netlink = true);

  // The sockets of `protocol` over IPv4 and IPv6 whose state is in `state_mask`. After netlink
  // has been refused once for a protocol (logged once), that protocol is read from the text
  // tables from then on.
  Result<std::vector<SocketRecord>> Sockets(SocketProtocol protocol, uint32_t state_mask);

  // Whether `protocol` is read from the text tables now.
  bool FallenBack(SocketProtocol protocol) const;

 private:
  Result<std::vector<SocketRecord>> fromText(SocketProtocol protocol, uint32_t state_mask) const;

  const HostFs fs_;
  std::atomic<bool> text_only_[2];  // per protocol: netlink was refused
  std::atomic<bool> no_joint_tcp_dump_{false};  // the two-family TCP request was refused
};

}  // namespace k3::host
