// The service-manager notifications: the datagram protocol against a socket the test binds,
// and the real executable telling such a socket about its start and its stop.

#include "agent/service_notify.h"

#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"

namespace k3::agent {
namespace {

using testing::Subprocess;
using testing::TempDir;

// A bound AF_UNIX datagram socket, as a service manager keeps one. `name` is a path or, with a
// leading '@', an abstract name. Thread-compatible.
class NotifyListener {
 public:
  // A failed socket or bind call leaves bound_ false, so tests assert bound() first. The name must
  // not be empty and must fit in sun_path, since the copy takes its length from the name.
  explicit NotifyListener(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // Linux marks an abstract name by a leading zero byte. It takes the place of the '@', so the
    // length stays the same.
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // The length counts only the bytes of the name. Every byte of an abstract name is significant,
    // so passing the full structure size would bind a different name, padded with zeros.
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), len) == 0;
  }
  // Closing gives up an abstract name, but a socket file bound at a path stays on disk.
  ~NotifyListener() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // The next datagram; nothing when none arrives within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit) {
    struct pollfd p {fd_, POLLIN, 0};
    // The socket is blocking, so poll is what limits the wait. A timeout returns 0 and an error
    // -1, and both count as no datagram.
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    // One recv takes one whole datagram, which has no terminator, so the string is built from the
    // length. An empty datagram gives an empty string, not nullopt.
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// The process id keeps test processes running at the same time apart, and the counter keeps calls
// within one process apart, so each call gives a fresh name.
std::string AbstractName() {
  static int n = 0;
  return fmt::format("@k3-notify-test-{}-{}", getpid(), ++n);
}

TEST(ServiceNotifyTest, SendsOneDatagramToAPathOrAnAbstractName) {
  TempDir dir;
  for (const std::string& name : {(dir.path() / "notify").string(), AbstractName()}) {
    NotifyListener manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    Status st = NotifySocket(name, "READY=1");
    ASSERT_TRUE(st.ok()) << name << ": " << st.error();
    // The datagram waits in the socket's queue, so one thread can send first and receive
    // afterwards.
    EXPECT_EQ(manager.Receive(std::chrono::seconds(5)), "READY=1") << name;
    ASSERT_TRUE(NotifySocket(name, "STOPPING=1").ok());
    EXPECT_EQ(manager.Receive(std::chrono::seconds(5)), "STOPPING=1") << name;
  }
}

TEST(ServiceNotifyTest, NamesThatCannotBeReachedFailAndNoNameSendsNothing) {
  TempDir dir;
  EXPECT_TRUE(NotifySocket("", "READY=1").ok());
  struct Case {
    std::string name;
    const char* why;
  };
  // The first three names are unusable in form. The last two are well formed and fail because no
  // socket is bound to them.
  for (const Case& c : {
           Case{"notify.sock", "relative path"},
           Case{"vsock:2:1234", "other address family"},
           Case{"/" + std::string(200, 'x'), "longer than a socket address"},
           Case{(dir.path() / "nobody").string(), "no socket there"},
           Case{AbstractName(), "nobody bound the abstract name"},
       }) {
    EXPECT_FALSE(NotifySocket(c.name, "READY=1").ok()) << c.why;
  }
  // The longest path that fits is still sent.
  const std::string longest = (dir.path() / "").string();
  // One byte of sun_path is kept for the terminating zero. With the 108 bytes Linux has, a
  // directory prefix of 20 characters, slash included, is followed by 87 letters to make 107.
  std::string path = longest + std::string(sizeof(sockaddr_un::sun_path) - 1 - longest.size(), 'n');
  NotifyListener manager(path);
  ASSERT_TRUE(manager.bound());
  EXPECT_TRUE(NotifySocket(path, "READY=1").ok());
  EXPECT_EQ(manager.Receive(std::chrono::seconds(5)), "READY=1");
}

TEST(ServiceNotifyTest, TheEnvironmentNamesTheSocket) {
  NotifyListener manager(AbstractName());
  ASSERT_TRUE(manager.bound());
  ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.name().c_str(), 1), 0);
  EXPECT_TRUE(NotifyServiceManager("READY=1").ok());
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(manager.Receive(std::chrono::seconds(5)), "READY=1");
  EXPECT_TRUE(NotifyServiceManager("READY=1").ok());  // nothing to tell
  // Only the first call may have sent something; with the variable gone, success means that
  // nothing had to be sent.
  EXPECT_EQ(manager.Receive(std::chrono::milliseconds(200)), std::nullopt);
}

TEST(ServiceNotifyTest, TheAgentSaysReadyAfterItsStartLineAndStoppingOnTheSignal) {
  TempDir dir;
  NotifyListener manager((dir.path() / "notify").string());
  ASSERT_TRUE(manager.bound());
  const std::string logdir = (dir.path() / "log").string();
  const std::string cfg = dir.Write("cfg.json", fmt::format(R"({{
  "ip": "127.0.0.1", "zk": "",
  "log": {{"logdir": "{}", "logprefix": "agent_", "logsuffix": ".log", "logsize": 1}},
  "http": {{"enabled": false}}, "transfer": {{"enabled": false}}
}})",
                                                            logdir));
  ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.name().c_str(), 1), 0);
  // The child must find the variable in its environment when it starts. It is cleared right after,
  // so that later tests in this process do not inherit it.
  Subprocess agent({K3_AGENT_BIN, "-c", cfg});
  unsetenv("NOTIFY_SOCKET");
  std::optional<std::string> ready = manager.Receive(std::chrono::seconds(30));
  EXPECT_EQ(ready, "READY=1");
  // READY=1 follows the start line.
  EXPECT_NE(agent.Stdout().find("[main] start agent success\n"), std::string::npos)
      << agent.Stdout() << agent.Stderr();
  // A quiet interval before the signal shows that STOPPING=1 is not sent early and that READY=1 is
  // not repeated.
  EXPECT_EQ(manager.Receive(std::chrono::milliseconds(200)), std::nullopt);
  agent.Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(std::chrono::seconds(10)), "STOPPING=1");
  // Exit status 0 means that the agent handled SIGTERM and ended by itself.
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

}  // namespace
}  // namespace k3::agent
