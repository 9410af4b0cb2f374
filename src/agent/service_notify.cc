/*
 * Sends a state message as one datagram to a local socket and returns any failure as text. The
 * name is checked and made into an address before the socket is opened, so those early returns
 * have no descriptor to close. No socket is kept between calls.
 */
#include "agent/service_notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_text.h"

namespace k3::agent {

Status NotifySocket(const std::string& socket_name, std::string_view state) {
  if (socket_name.empty()) return Status{};
  if (socket_name[0] != '/' && socket_name[0] != '@') {
    return Error{fmt::format("notify socket \"{}\" is neither a path nor an abstract name",
                             socket_name)};
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // A path needs its terminating NUL inside the address; an abstract name does not.
  const size_t room = sizeof(addr.sun_path) - (socket_name[0] == '/' ? 1 : 0);
  // With Linux's 108-byte sun_path, a path may have 107 bytes and an abstract name 108, its '@'
  // included.
  if (socket_name.size() > room) {
    return Error{fmt::format("notify socket name is {} bytes long, more than {}",
                             socket_name.size(), room)};
  }
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The exact length matters for an abstract name, where trailing zero bytes would count as part
  // of it: "@ab" adds 3 to the offset.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socket_name.size());

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{fmt::format("notify socket: {}", ErrnoText(errno))};
  ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const struct sockaddr*>(&addr), len);
  // Saved first because close may overwrite errno.
  const int err = errno;
  close(fd);
  if (sent < 0) return Error{fmt::format("notify {}: {}", socket_name, ErrnoText(err))};
  if (static_cast<size_t>(sent) != state.size()) {
    return Error{fmt::format("notify {}: sent {} of {} bytes", socket_name, sent, state.size())};
  }
  return Status{};
}

Status NotifyServiceManager(std::string_view state) {
  const char* name = getenv("NOTIFY_SOCKET");
  return NotifySocket(name == nullptr ? std::string() : std::string(name), state);
}

}  // namespace k3::agent
