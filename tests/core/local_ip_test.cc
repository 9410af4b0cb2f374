/*
 * Tests how the agent finds its own address: first from the ssh server's ListenAddress line,
 * otherwise by dialing the zk addresses in order. The two helpers are checked with tables.
 * ResolveLocalIp runs against a temporary root directory, real loopback sockets and a fake clock,
 * so retries that would take a minute finish at once. Its result is read from the published record
 * and its progress from stderr.
 */
#include "core/local_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "testutil/temp_dir.h"

namespace k3::config {
namespace {

TEST(UsableListenAddressTest, OnlyPrivateIpv4Passes) {
  struct Case {
    const char* address;
    bool usable;
  } cases[] = {
      {"10.2.3.4", true},          {"10.0.0.0", true},           {"172.16.0.1", true},
      {"172.31.255.255", true},    {"192.168.0.1", true},        {"::ffff:192.168.1.5", true},
      {"172.15.0.1", false},       {"172.32.0.1", false},        {"192.169.0.1", false},
      {"8.8.8.8", false},          {"11.0.0.1", false},          {"0.0.0.0", false},
      {"::", false},               {"", false},                  {"127.0.0.1", false},
      {"::1", false},              {"::ffff:127.0.0.1", false},  {"169.254.1.1", false},
      {"fe80::1", false},          {"ff02::1", false},           {"224.0.0.1", false},
      {"fd00::1", false},          {"2001:db8::1", false},       {"10.2.3.4:22", false},
      {"10.2.3", false},           {"010.2.3.4", false},         {" 10.2.3.4", false},
      {"10.2.3.4 ", false},        {"host-a", false},            {"999.5.6.7", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsableListenAddress(c.address), c.usable) << c.address;
  }
}

TEST(SshListenAddressTest, FirstQualifyingLineWins) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "ListenAddress 10.2.3.4\n", "10.2.3.4"},
      {"spaces trimmed", "   ListenAddress 10.2.3.4   \n", "10.2.3.4"},
      {"crlf line end", "ListenAddress 10.2.3.4\r\n", "10.2.3.4"},
      {"no final line end", "Port 22\nListenAddress 192.168.7.7", "192.168.7.7"},
      {"leading tab", "\tListenAddress 10.2.3.4\n", std::nullopt},
      {"tab separator", "ListenAddress\t10.2.3.4\n", std::nullopt},
      {"with port", "ListenAddress 10.2.3.4:22\n", std::nullopt},
      {"two blanks", "ListenAddress  10.2.3.4\n", std::nullopt},
      {"trailing word", "ListenAddress 10.2.3.4 rdomain\n", std::nullopt},
      {"lower case keyword", "listenaddress 10.2.3.4\n", std::nullopt},
      {"public", "ListenAddress 8.8.8.8\n", std::nullopt},
      {"any", "ListenAddress 0.0.0.0\n", std::nullopt},
      {"ipv6", "ListenAddress fd00::1\n", std::nullopt},
      {"commented", "#ListenAddress 10.2.3.4\n", std::nullopt},
      {"first qualifying of several",
       "#ListenAddress 10.9.9.9\nListenAddress 0.0.0.0\nListenAddress 8.8.4.4\n"
       "ListenAddress 172.20.0.1\nListenAddress 192.168.0.1\n",
       "172.20.0.1"},
      {"after a very long line", std::string(200000, 'x') + "\nListenAddress 10.5.5.5\n",
       "10.5.5.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row, so no row can read the file of the one before.
    k3::testing::TempDir root;
    root.Write("etc/ssh/sshd_config", c.content);
    EXPECT_EQ(SshListenAddress(root.path().string()), c.want);
  }
  // A missing sshd_config gives no address, the same as a file without a usable line.
  k3::testing::TempDir empty_root;
  EXPECT_EQ(SshListenAddress(empty_root.path().string()), std::nullopt);
}

// Confined to the test thread. Records the waits instead of sleeping.
class FakeClock final : public Clock {
 public:
  time_point Now() override { return now_; }
  void SleepFor(std::chrono::milliseconds d) override {
    waits.push_back(d);
    // Moves the time on by the length of the wait, so code that measures elapsed time sees it
    // pass.
    now_ += d;
  }
  std::vector<std::chrono::milliseconds> waits;

 private:
  time_point now_{};
};

// Confined to the test thread. A TCP socket bound to an ephemeral port of 127.0.0.1;
// listening when asked.
class LoopbackSocket {
 public:
  // A socket that is bound but not listening serves to obtain a port number on which connections
  // are refused.
  explicit LoopbackSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, which makes the kernel pick a free one at bind; getsockname then
    // fills in the number chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (listening && ::listen(fd_, 16) != 0)) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is recorded and construction goes on.
      ADD_FAILURE() << "cannot set up a loopback socket";
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { Close(); }
  // May be called more than once: the descriptor is reset to -1, so the destructor does not close
  // a number that may since belong to another file.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ResolveLocalIpTest : public ::testing::Test {
 protected:
  void SetUp() override { PublishConfig(std::make_shared<AgentConfig>()); }
  void TearDown() override { PublishConfig(nullptr); }

  LocalIpOptions Options() {
    // Options not named here keep their defaults, among them the ten attempts the tests count on.
    // The clock is the fixture's own, so waits can be checked after the call.
    return LocalIpOptions{.root = root_.path().string(), .clock = clock_};
  }

  k3::testing::TempDir root_;  // no sshd_config unless a test writes one
  FakeClock clock_;
};

TEST_F(ResolveLocalIpTest, SshAddressIsUsedWithoutDialing) {
  root_.Write("etc/ssh/sshd_config", "Port 22\nListenAddress 10.2.3.4\n");
  Config()->SetZk("");  // dialing would fail
  ASSERT_TRUE(ResolveLocalIp(Options(), true).ok());
  EXPECT_EQ(Config()->Ip(), "10.2.3.4");
  // No wait was recorded, so no dial failed before the address was found.
  EXPECT_TRUE(clock_.waits.empty());
}

TEST_F(ResolveLocalIpTest, RefusingZkCostsTenAttemptsThenTheNextAddressGivesTheIp) {
  LoopbackSocket closed(false);
  std::string refused = closed.Address();
  // Once closed, nothing listens on this port and dialing it is refused at once.
  closed.Close();
  // Nobody calls accept on this socket; the kernel completes the connection from the listen
  // backlog, which is enough for a dial to succeed.
  LoopbackSocket listener(true);
  Config()->SetZk(refused + "," + listener.Address());

  ::testing::internal::CaptureStderr();
  Status s = ResolveLocalIp(Options(), true);
  std::string console = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(s.ok()) << s.error() << console;
  // A loopback address is accepted on this path, although UsableListenAddress would refuse it in
  // sshd_config.
  EXPECT_EQ(Config()->Ip(), "127.0.0.1");
  // Each failed attempt is followed by a wait, the last one included: 10 waits of 6 s make the 60
  // s in the message. The listening address adds none.
  EXPECT_EQ(clock_.waits, std::vector<std::chrono::milliseconds>(10, std::chrono::seconds(6)));
  for (int n = 0; n < 10; ++n) {
    EXPECT_NE(console.find(fmt::format("dial count: {}\n", n)), std::string::npos) << n;
  }
  EXPECT_EQ(console.find("dial count: 10"), std::string::npos);
  EXPECT_NE(console.find("[ERROR][config][InitLocalIp] get local addr failed dial tcp " + refused),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=" +
                         refused + "\n"),
            std::string::npos);
  EXPECT_NE(console.find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"),
            std::string::npos);
}

TEST_F(ResolveLocalIpTest, NoReachableZkFailsAndLeavesIpAlone) {
  LoopbackSocket closed(false);
  std::string refused = closed.Address();
  closed.Close();
  // An address already in the record does not stop the search, and this text is no address at all,
  // so any overwrite would show.
  Config()->SetIp("keep");
  Config()->SetZk(refused + ",127.0.0.1");  // the second lacks a port
  LocalIpOptions options = Options();
  options.attempts = 2;

  ::testing::internal::CaptureStderr();
  Status s = ResolveLocalIp(options, false);
  std::string console = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  EXPECT_EQ(Config()->Ip(), "keep");
  // Two addresses with two attempts each. The one without a port can never be dialed but goes
  // through its attempts and waits all the same.
  EXPECT_EQ(clock_.waits.size(), 4u);
  // The failure lines reach stderr even though the second argument is false.
  EXPECT_NE(console.find("after 60s,zk=127.0.0.1\n"), std::string::npos) << console;
}

}  // namespace
}  // namespace k3::config
