#include "core/local_ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "core/config.h"
#include "core/console_log.h"
#include "log/logger.h"

namespace k3::config {
namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// ---- TCP dial ----

struct HostPort {
  std::string host;
  std::string port;
};

// Splitting at the last colon leaves the inner colons of a bracketed IPv6 host alone:
// "[fd00::1]:2181" gives "fd00::1" and "2181". Without brackets, "fd00::1:2181" is refused, since
// the port could not be told from the address. An empty host passes.
Result<HostPort> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error{"missing port in address"};
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" also fails here, so the substr below has two characters to drop.
    if (host.back() != ']') return Error{"missing ']' in address"};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error{"too many colons in address"};
  }
  return HostPort{std::string(host), std::string(port)};
}

// "ip:port", or "[ip]:port" for an IPv6 address that is not IPv4-mapped.
std::string FormatSockAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a.sin6_port));
  }
  inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(a.sin6_port));
}

// Connects one socket to `ai` within `deadline`; the connected descriptor or the error text.
Result<int> ConnectOne(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and the poll loop can enforce the deadline.
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return Error{fmt::format("socket: {}", StrError(errno))};
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error{fmt::format("connect: {}", StrError(err))};
  }
  for (;;) {
    // Recomputed on each pass, so interrupted polls do not lengthen the wait. Rounding up turns a
    // remaining 0.4 ms into 1 ms; rounding down would give 0 and end the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      // DialLocalAddr compares against this exact text, so change both together.
      return Error{"i/o timeout"};
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error{fmt::format("poll: {}", StrError(err))};
    }
    if (n == 0) continue;  // the deadline check above ends the wait
    // Poll reports only that the attempt has ended. SO_ERROR tells how: 0 means connected,
    // anything else is the errno of the failed connect.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return Error{fmt::format("connect: {}", StrError(err))};
    }
    return fd;
  }
}

// Opens a TCP connection to `addr` ("host:port") within `timeout` and returns the
// connection's local address as "ip:port"; the connection is closed again.
Result<std::string> DialLocalAddr(std::string_view addr, std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Error{fmt::format("dial tcp {}: {}", addr, hp.error())};
  // One deadline for all resolved addresses, set before the lookup, so time spent resolving is
  // taken from the time left for connecting.
  auto deadline = std::chrono::steady_clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host is passed as null, which getaddrinfo resolves to the loopback address because
  // AI_PASSIVE is not set.
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints,
                         &list);
  if (rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno; the other codes have their own texts.
    return Error{fmt::format("dial tcp: lookup {}: {}", addr,
                             rc == EAI_SYSTEM ? StrError(errno) : gai_strerror(rc))};
  }
  std::string last_error = "no address";
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(*ai, deadline);
    if (!fd.ok()) {
      last_error = fd.error();
      // The shared deadline has passed, so the remaining addresses would time out at once. Other
      // errors move on to the next address.
      if (last_error == "i/o timeout") break;
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // The kernel chose this address when connecting, from its route to the peer.
    int got = ::getsockname(fd.value(), reinterpret_cast<sockaddr*>(&local), &len);
    int err = errno;
    ::close(fd.value());
    ::freeaddrinfo(list);
    if (got != 0) return Error{fmt::format("dial tcp {}: getsockname: {}", addr, StrError(err))};
    return FormatSockAddr(local);
  }
  ::freeaddrinfo(list);
  return Error{fmt::format("dial tcp {}: {}", addr, last_error)};
}

// <root>/<rel> without doubling the separator.
std::string UnderRoot(std::string root, std::string_view rel) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  // The root "/" is stripped to nothing and gives "/etc/ssh/sshd_config"; "/host/" gives
  // "/host/etc/ssh/sshd_config".
  return root + "/" + std::string(rel);
}

}  // namespace

// Reduces the text to four IPv4 bytes and tests their ranges. Host names and addresses with a port
// parse as neither family and are refused.
bool UsableListenAddress(std::string_view address) {
  if (address.empty() || address == "0.0.0.0" || address == "::") return false;
  std::string text(address);
  unsigned char b[4];
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // inet_pton stores network byte order, so b[0] is the first number of the dotted form on any
    // machine.
    std::memcpy(b, &v4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // Loopback, link-local and every other IPv6 address are refused alike.
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    std::memcpy(b, &v6.s6_addr[12], 4);
  } else {
    return false;
  }
  if (b[0] == 127) return false;                                 // loopback
  if (b[0] == 169 && b[1] == 254) return false;                  // link-local unicast
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;       // link-local multicast
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::optional<std::string> SshListenAddress(const std::string& root) {
  std::string path = UnderRoot(root, "etc/ssh/sshd_config");
  FILE* f = ::fopen(path.c_str(), "re");
  if (f == nullptr) {
    log::ERRORF("[config][getSSHAddr] read {} failed:{}", path, StrError(errno));
    return std::nullopt;
  }
  std::optional<std::string> found;
  // getline allocates this buffer, grows it and reuses it for each line, so it is freed once,
  // after the loop.
  char* buf = nullptr;
  size_t cap = 0;
  for (;;) {
    errno = 0;
    ssize_t n = ::getline(&buf, &cap, f);
    if (n < 0) {
      // getline returns -1 at the end of the file as well as on an error; only the error is
      // logged.
      if (::ferror(f)) {
        log::ERRORF("[config][getSSHAddr] read {} failed:{}", path, StrError(errno));
      }
      break;
    }
    std::string_view line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimSpaces(line);
    if (!line.starts_with("ListenAddress")) continue;
    auto parts = Split(line, ' ');
    if (parts.size() != 2 || !UsableListenAddress(parts[1])) continue;
    // Copied, because the parts point into the buffer freed below.
    found = std::string(parts[1]);
    break;
  }
  ::free(buf);
  ::fclose(f);
  return found;
}

Status ResolveLocalIp(const LocalIpOptions& options, bool startup) {
  if (auto ssh = SshListenAddress(options.root)) {
    // Logged before the move below gives the text away.
    log::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:{}", *ssh);
    Config()->SetIp(std::move(*ssh));
    return Status::Ok();
  }
  // Held in a local for the whole loop, since the pieces from Split are views into it.
  const std::string zk = Config()->Zk();
  for (std::string_view addr : Split(zk, ',')) {
    // With the default options, an address that refuses at once costs ten waits of 6 s, about 60
    // s, before the next one is tried. The wait also follows the last attempt.
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
      auto local = DialLocalAddr(addr, options.dial_timeout);
      if (local.ok()) {
        const std::string& text = local.value();
        std::string ip = text.substr(0, text.find(':'));
        Config()->SetIp(ip);
        if (startup) {
          console::Print(fmt::format("[INFO][config][InitLocalIp] get local ip success: {}", ip));
        } else {
          log::INFOF("[INFO][config][InitLocalIp] get local ip success: {}", ip);
        }
        return Status::Ok();
      }
      console::Print(fmt::format(
          "[ERROR][config][InitLocalIp] get local addr failed {} dial count: {}", local.error(),
          attempt));
      options.clock.SleepFor(options.wait);
    }
    console::Print(
        fmt::format("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk={}", addr));
  }
  return Error{"[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList"};
}

void InitLocalIp(Clock& clock, bool startup) {
  // The host's own SSH server configuration, also when the agent runs in a container.
  const LocalIpOptions options{.root = Config()->host.Root(), .clock = clock};
  Status s = ResolveLocalIp(options, startup);
  if (s.ok()) return;
  if (startup) console::Fatal(s.error());
  // A later resolution that fails (ZooKeeper briefly unreachable) must not end an agent that
  // has an address already: keep it.
  const std::string kept = Config()->Ip();
  console::Print(fmt::format("{}, keeping {}", s.error(), kept));
  log::ERRORF("{}, keeping {}", s.error(), kept);
}

}  // namespace k3::config
