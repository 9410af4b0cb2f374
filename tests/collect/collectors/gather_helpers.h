#pragma once

// Helpers shared by the tests of the collectors that gather either by shell pipelines or
// natively (`collector.gather`): canned command output, a recording fake shell, the fixture
// trees and configurations that pick the way.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "host/command_runner.h"
#include "host/socket_table.h"
#include "host/text.h"
#include "testutil/loopback_listener.h"
#include "testutil/temp_dir.h"

namespace k3::collect {

// The text of a captured command output under fixtures/commands.
inline std::string CommandFixture(const std::string& name) {
  return testing::ReadFile(std::filesystem::path(K3_SOURCE_DIR) /
                           "tests/collect/collectors/fixtures/commands" / name);
}

inline host::CmdResult Out(std::string text) {
  return host::CmdResult{Status::Ok(), false, std::move(text)};
}
inline host::CmdResult Failed(std::string error) {
  return host::CmdResult{Error{std::move(error)}, false, {}};
}

// Answers known command lines with canned results and records every line it was asked to run;
// an unknown line fails the way a missing file would.
struct FakeShell {
  std::map<std::string, host::CmdResult> replies;
  std::vector<std::string> calls;

  host::ShellRunner Runner() {
    return [this](const std::string& line, std::chrono::milliseconds) {
      calls.push_back(line);
      auto it = replies.find(line);
      return it == replies.end() ? Failed("exit status 2") : it->second;
    };
  }
};

// The /proc and /etc fixture tree of the native readers.
inline std::string ScanRoot() { return std::string(K3_SOURCE_DIR) + "/tests/host/fixtures/scan"; }

// A configuration gathering `how` ("native" or "command"), with `datadir` as the resend store.
inline config::ConfigSource Gather(const std::string& how, const std::string& datadir = "") {
  auto c = std::make_shared<config::AgentConfig>();
  c->collector.gather = how;
  c->resend.datadir = datadir;
  return [c] { return c; };
}

// The socket tables of a fixture tree (without netlink), and a shell that records every line it
// is asked to run and fails as a missing program does.
struct FixtureSockets {
  explicit FixtureSockets(const std::string& root) : table(host::HostFs(root), false) {}

  host::ShellRunner Runner() {
    return [this](const std::string& line, std::chrono::milliseconds) {
      commands.push_back(line);
      return host::CmdResult{Error{"exit status 127"}, false, {}};
    };
  }

  host::SocketTable table;
  std::vector<std::string> commands;
};

// The counts of `ss -tan` by state, independently of the collectors: every line after the
// header, by its first column. Nothing when ss cannot run.
inline std::optional<std::map<std::string, double>> SsStates() {
  host::CmdResult r = host::RunArgv({"ss", "-tan"}, std::chrono::seconds(10));
  if (!r.error.ok()) return std::nullopt;
  std::map<std::string, double> by_state;
  std::vector<std::string_view> lines = host::SplitLines(r.out);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> f = host::SplitFields(lines[i]);
    if (!f.empty()) by_state[std::string(f[0])] += 1;
  }
  return by_state;
}

// While it lives, the calling thread, and every program it starts, has a network of its own
// with only a loopback device: the socket tables hold just what the test opens, however many
// connections the rest of a busy machine opens and closes meanwhile. Needs root (CAP_SYS_ADMIN);
// without it nothing changes and entered() is false. /proc/net follows the process's main
// thread, so it is for tests on the main thread, which gtest runs them on.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
      ifr.ifr_flags |= IFF_UP;
      up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (s >= 0) ::close(s);
    EXPECT_TRUE(up) << "loopback of the private network";
  }
  ~PrivateNetwork() {
    if (entered_) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0);
    }
    if (original_ >= 0) ::close(original_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

// A listener on 127.0.0.1 with a connection of our own (completed by the kernel, never
// accepted), so something is counted, and a UDP socket on the same port when it can be bound.
struct LoopbackSockets {
  LoopbackSockets() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected = ::connect(connection, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    udp_bound = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~LoopbackSockets() {
    ::close(udp);
    ::close(connection);
  }
  LoopbackSockets(const LoopbackSockets&) = delete;
  LoopbackSockets& operator=(const LoopbackSockets&) = delete;

  testing::LoopbackListener listener;
  const uint32_t port = static_cast<uint32_t>(listener.port());
  int connection = -1;
  bool connected = false;
  int udp = -1;
  bool udp_bound = false;
};

inline bool HaveProgram(const char* name) {
  return host::RunShell(std::string("command -v ") + name, std::chrono::seconds(10)).error.ok();
}

// While it lives, the search path holds only `sh`: every other program is missing.
class OnlyShellOnPath {
 public:
  OnlyShellOnPath() {
    host::CmdResult which = host::RunShell("command -v sh", std::chrono::seconds(10));
    EXPECT_TRUE(which.error.ok());
    std::filesystem::create_symlink(
        std::filesystem::canonical(std::string(host::TrimSpace(which.out))), bin_.path() / "sh");
    const char* old = std::getenv("PATH");
    saved_ = old != nullptr ? old : "";
    ::setenv("PATH", bin_.path().c_str(), 1);
  }
  ~OnlyShellOnPath() { ::setenv("PATH", saved_.c_str(), 1); }
  OnlyShellOnPath(const OnlyShellOnPath&) = delete;
  OnlyShellOnPath& operator=(const OnlyShellOnPath&) = delete;

 private:
  testing::TempDir bin_;
  std::string saved_;
};

}  // namespace k3::collect
