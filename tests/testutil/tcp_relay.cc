/*
 * Relays TCP connections between loopback clients and one target port. AcceptLoop runs on its own
 * thread and pairs each accepted client with a new server connection, then hands both descriptors
 * to a Pump thread, which copies in both directions and closes them. The atomics stop_ and cut_
 * are the only signals to these threads, which look at them between polls of at most kPollMs.
 */
#include "testutil/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace k3::testing {
namespace {

constexpr int kPollMs = 50;

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies what is readable on `from` to `to`; false when `from` ended or either side failed.
bool Copy(int from, int to) {
  char buf[16 * 1024];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  // write may take fewer bytes than asked, so the rest is sent in further rounds.
  for (ssize_t done = 0; done < n;) {
    ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listen_fd_, 16) == 0 &&
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
  acceptor_ = std::thread(&TcpRelay::AcceptLoop, this);
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  // The acceptor goes first: after that no pump can be added, and Pump never takes mu_, so joining
  // under the lock cannot deadlock.
  acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& t : pumps_) t.join();
  ::close(listen_fd_);
}

void TcpRelay::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = cut_ ? -1 : ConnectLoopback(target_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    pumps_.emplace_back(&TcpRelay::Pump, this, client, server);
  }
}

void TcpRelay::Pump(int client, int server) {
  while (!stop_ && !cut_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) < 0) break;
    // A hang-up also goes through Copy, so bytes still queued are passed on before read reports
    // the end.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Copy(client, server)) break;
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Copy(server, client)) break;
  }
  ::close(client);
  ::close(server);
}

}  // namespace k3::testing
