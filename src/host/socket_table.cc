#include "host/socket_table.h"

#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "log/logger.h"

namespace k3::host {
namespace {

// A dump that has not answered within this time counts as refused: the caller never waits
// longer than this per receive.
constexpr int kReceiveTimeoutSeconds = 3;

// A hexadecimal field of a /proc/net table; false when it is empty or holds anything else.
bool ParseHex(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return false;
    }
  }
  out = v;
  return true;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Sends one dump request of `type` with `body` to the kernel.
template <typename Body>
ssize_t SendDumpRequest(int fd, uint16_t type, const Body& body) {
  struct {
    nlmsghdr h;
    Body r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

const char* ProtocolName(SocketProtocol p) { return p == SocketProtocol::kTcp ? "tcp" : "udp"; }

}  // namespace

std::vector<SocketRecord> ParseProcNetSockets(std::string_view text, uint32_t state_mask) {
  std::vector<SocketRecord> out;
  for (std::string_view line : SplitLines(text)) {
    // "  0: 0100007F:0016 00000000:0000 0A ..."
    std::vector<std::string_view> f = SplitFields(line);
    if (f.size() < 4 || f[0].empty() || f[0].back() != ':') continue;
    const size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    uint32_t port = 0;
    uint32_t state = 0;
    if (!ParseHex(f[1].substr(colon + 1), port) || port > 0xffff) continue;
    if (!ParseHex(f[3], state) || state > 31) continue;
    if ((state_mask & (1u << state)) == 0) continue;
    out.push_back({static_cast<uint8_t>(state), static_cast<uint16_t>(port)});
  }
  return out;
}

Result<bool> ParseDiagMessages(std::string_view buffer, std::vector<SocketRecord>& out) {
  while (buffer.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buffer.data(), sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buffer.size()) {
      return Error{"netlink message cut short"};
    }
    const std::string_view payload = buffer.substr(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    if (h.nlmsg_type == NLMSG_DONE) {
      int status = 0;
      if (payload.size() >= sizeof status) std::memcpy(&status, payload.data(), sizeof status);
      if (status < 0) return Error{fmt::format("netlink dump: {}", ErrnoText(-status))};
      return true;
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr err{};
      if (payload.size() >= sizeof err.error) {
        std::memcpy(&err.error, payload.data(), sizeof err.error);
      }
      if (err.error == 0) return true;  // an acknowledgement ends nothing more to read
      return Error{fmt::format("netlink: {}", ErrnoText(-err.error))};
    }
    // A dump of both families in one request answers with the request's own type.
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY || h.nlmsg_type == TCPDIAG_GETSOCK) {
      if (payload.size() < sizeof(inet_diag_msg)) return Error{"sock_diag message cut short"};
      inet_diag_msg m;
      std::memcpy(&m, payload.data(), sizeof m);
      out.push_back({m.idiag_state, ntohs(m.id.idiag_sport)});
    }
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= buffer.size()) break;
    buffer.remove_prefix(step);
  }
  return false;
}

Result<std::vector<SocketRecord>> DiagDump(SocketProtocol protocol, int family,
                                           uint32_t state_mask) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return Error{fmt::format("netlink socket: {}", ErrnoText(errno))};
  timeval tv{kReceiveTimeoutSeconds, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  ssize_t sent = 0;
  if (family == AF_UNSPEC && protocol == SocketProtocol::kTcp) {
    // The older request form walks the kernel's TCP tables once for both families; the
    // per-family form walks them once per family.
    inet_diag_req r{};
    r.idiag_states = state_mask;
    sent = SendDumpRequest(s.fd, TCPDIAG_GETSOCK, r);
  } else {
    inet_diag_req_v2 r{};
    r.sdiag_family = static_cast<uint8_t>(family);
    r.sdiag_protocol = protocol == SocketProtocol::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
    r.idiag_states = state_mask;
    sent = SendDumpRequest(s.fd, SOCK_DIAG_BY_FAMILY, r);
  }
  if (sent < 0) return Error{fmt::format("netlink send: {}", ErrnoText(errno))};

  std::vector<SocketRecord> out;
  // The kernel sizes a dump's messages to what the reader asked for, at most 32 KiB.
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{fmt::format("netlink receive: {}", ErrnoText(errno))};
    }
    if (n == 0) return Error{"netlink receive: end of stream before the dump ended"};
    Result<bool> done =
        ParseDiagMessages(std::string_view(buf.data(), static_cast<size_t>(n)), out);
    if (!done.ok()) return Error{done.error()};
    if (*done) return out;
  }
}

SocketTable::SocketTable(HostFs fs, bool use_netlink) : fs_(std::move(fs)) {
  text_only_[0].store(!use_netlink);
  text_only_[1].store(!use_netlink);
}

bool SocketTable::FallenBack(SocketProtocol protocol) const {
  return text_only_[static_cast<int>(protocol)].load();
}

Result<std::vector<SocketRecord>> SocketTable::Sockets(SocketProtocol protocol,
                                                       uint32_t state_mask) {
  std::atomic<bool>& text_only = text_only_[static_cast<int>(protocol)];
  if (!text_only.load()) {
    if (protocol == SocketProtocol::kTcp && !no_joint_tcp_dump_.load()) {
      Result<std::vector<SocketRecord>> both = DiagDump(protocol, AF_UNSPEC, state_mask);
      if (both.ok()) return both;
      // Refused (a kernel without the older request form): one request per family from now on.
      no_joint_tcp_dump_.store(true);
      log::INFOF("[sys][SocketTable] joint tcp dump refused: {}; one dump per family",
                 both.error());
    }
    Result<std::vector<SocketRecord>> v4 = DiagDump(protocol, AF_INET, state_mask);
    Result<std::vector<SocketRecord>> v6 = v4.ok() ? DiagDump(protocol, AF_INET6, state_mask)
                                                   : Result<std::vector<SocketRecord>>(Error{""});
    if (v4.ok() && v6.ok()) {
      v4->insert(v4->end(), v6->begin(), v6->end());
      return v4;
    }
    // Refused once is refused for good (seccomp, a missing diag module): say so once.
    if (!text_only.exchange(true)) {
      log::WARNF(
          "[sys][SocketTable] netlink sock_diag unusable for {}: {}; reading /proc/net/{} "
          "from now on",
          ProtocolName(protocol), v4.ok() ? v6.error() : v4.error(), ProtocolName(protocol));
    }
  }
  return fromText(protocol, state_mask);
}

Result<std::vector<SocketRecord>> SocketTable::fromText(SocketProtocol protocol,
                                                        uint32_t state_mask) const {
  const std::string base = std::string("/proc/net/") + ProtocolName(protocol);
  Result<std::string> v4 = fs_.ReadFile(base);
  if (!v4.ok()) return Error{v4.error()};
  std::vector<SocketRecord> out = ParseProcNetSockets(*v4, state_mask);
  // Without IPv6 in the kernel there is no table for it, and no IPv6 socket either.
  if (fs_.Exists(base + "6")) {
    Result<std::string> v6 = fs_.ReadFile(base + "6");
    if (!v6.ok()) return Error{v6.error()};
    std::vector<SocketRecord> more = ParseProcNetSockets(*v6, state_mask);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

}  // namespace k3::host
