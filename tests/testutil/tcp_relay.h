#pragma once

// A TCP relay on 127.0.0.1 in front of a local server, for cutting a client off its server
// without touching either: while cut, the relay drops every relayed connection and closes each
// new one as soon as it is accepted.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace k3::testing {

// Thread-safe. The relay's own port is chosen by the system.
class TcpRelay {
 public:
  explicit TcpRelay(int target_port);
  ~TcpRelay();  // ends every connection and the threads
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  void Cut(bool cut) { cut_ = cut; }

 private:
  void AcceptLoop();
  void Pump(int client, int server);

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> pumps_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace k3::testing
