/*
 * Opens a listening TCP socket in steps: check the port, parse the address, create the socket, set
 * its options, bind, listen, and read back the port. Each failure becomes an Error whose text
 * names the address. A successful call hands the open descriptor to the caller in ListenSocket; a
 * step failing after the socket exists closes it first.
 */
#include "http/server_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace k3::http {

std::string JoinHostPort(const std::string& ip, int port) {
  // A colon occurs only in IPv6 literals; without brackets "::1" and port 80 would run together as
  // "::1:80".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

std::string ListenErrorText(const std::string& address, const std::string& op, int err) {
  // The error is printed inside a sentence, so without the C library's capital.
  return "listen tcp " + address + ": " + op + ": " + ErrnoText(err);
}

Result<ListenSocket> OpenListenSocket(const std::string& ip, int port) {
  const std::string address = JoinHostPort(ip, port);
  if (port < 0 || port > 65535) return Error{"listen tcp " + address + ": invalid port"};

  sockaddr_storage storage{};
  socklen_t len = 0;
  std::string literal = ip;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  // Both pointers view the same zeroed storage; the branch that accepts the literal sets the
  // family, which later selects the socket type and the port field.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (literal.empty()) {
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return Error{"listen tcp " + address + ": invalid IP address " + ip};
  }

  // Setting the flags in the socket() call leaves no moment in which another thread's fork and
  // exec could inherit the descriptor.
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{ListenErrorText(address, "socket", errno)};
  auto fail = [&](const char* op) -> Result<ListenSocket> {
    // Saved first, because close() may overwrite errno and hide the real cause.
    int err = errno;
    ::close(fd);
    return Error{ListenErrorText(address, op, err)};
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return fail("setsockopt");
  }
  // Must come before bind(). It keeps a listener on "::" from taking IPv4 traffic too, so an IPv4
  // listener can use the same port.
  if (storage.ss_family == AF_INET6 &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
    return fail("setsockopt");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");

  // With port 0 the system picks the number during bind(), so it has to be asked for here.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return fail("getsockname");
  }
  int bound_port = bound.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return ListenSocket{fd, bound_port};
}

}  // namespace k3::http
