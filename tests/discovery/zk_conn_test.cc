/*
 * Exercises the pool that opens ZooKeeper connections and the connections it hands out, first
 * against bad or silent addresses, then against a running server. The first group counts the
 * clock's sleeps to tell an immediate refusal from a wait that ran out. The second group shares
 * one server process, so tests that create nodes keep to paths of their own under /conn. They make
 * those nodes through a separate client and read them back through the pool or the connection.
 * From there they move on to losing a connection: by closing it, by expiring its session and by
 * restarting the server.
 */
#include "discovery/zk_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/zk_conn_pool.h"
#include "log/logger.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"
#include "testutil/zk_server.h"

namespace k3::discovery {
namespace {

using namespace std::chrono_literals;
using k3::testing::FastClock;
using k3::testing::UnusedLoopbackPort;
using k3::testing::ZkServer;
using k3::testing::ZkTestClient;

// The error text of a failed call; "(no error)" when it succeeded.
template <typename R>
std::string ErrorOf(const R& r) {
  // A call that wrongly succeeds shows up as a text mismatch, so callers can compare the message
  // without checking ok() first.
  return r.ok() ? "(no error)" : r.error();
}

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Confined to the test thread. Sends the process-wide log to a directory of its own.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
  }
  // Everything logged so far.
  std::string LogText() {
    // The files are read straight from disk, so lines still held in the logger have to be written
    // out first.
    log::Flush();
    std::string out;
    // Directory order is unspecified, so text from several files may not be in time order. Callers
    // search for single messages and do not rely on the sequence.
    for (const auto& f : std::filesystem::directory_iterator(logs_.path())) {
      out += k3::testing::ReadFile(f.path());
    }
    return out;
  }

  k3::testing::TempDir logs_;
};

using ZkConnPoolOpen = LoggedTest;

TEST(ZkServerList, SplitsAtEveryCommaAndWritesTheListWithBlanks) {
  EXPECT_EQ(SplitServers("a:2181,b:2181"), (std::vector<std::string>{"a:2181", "b:2181"}));
  EXPECT_EQ(ServerListText(SplitServers("a:2181,b:2181")), "[a:2181 b:2181]");
  EXPECT_EQ(SplitServers("a:2181"), (std::vector<std::string>{"a:2181"}));
}

TEST_F(ZkConnPoolOpen, MalformedConnectionStringsFailWithoutWaiting) {
  struct Case {
    std::string conn_str;
    std::string error;
  };
  // The list is split before its addresses are checked: "," gives two empty entries, printed as "[
  // ]", and the first of them is named in the error. One bad entry rejects the whole list, as the
  // trailing comma after a valid address shows. Ports 0 and 65536 lie just outside the valid range
  // of 1 to 65535.
  const Case cases[] = {
      {"", "connection string is empty"},
      {",", "connect zk server[\"[ ]\"] failed: invalid server address \"\""},
      {"::::", "connect zk server[\"[::::]\"] failed: invalid server address \"::::\""},
      {"abc", "connect zk server[\"[abc]\"] failed: invalid server address \"abc\""},
      {"127.0.0.1:0", "connect zk server[\"[127.0.0.1:0]\"] failed: invalid server address "
                      "\"127.0.0.1:0\""},
      {"127.0.0.1:65536", "connect zk server[\"[127.0.0.1:65536]\"] failed: invalid server "
                          "address \"127.0.0.1:65536\""},
      {"127.0.0.1:2181,", "connect zk server[\"[127.0.0.1:2181 ]\"] failed: invalid server "
                          "address \"\""},
  };
  for (const auto& c : cases) {
    // A fresh clock and pool for each case keep the sleep count from carrying over.
    FastClock clock;
    ZkConnPool pool(clock, SystemRandom());
    auto conn = pool.GetZkInstance(c.conn_str);
    ASSERT_FALSE(conn.ok()) << c.conn_str;
    EXPECT_EQ(ErrorOf(conn), c.error);
    // No sleep means the string was refused before the wait for a connection began.
    EXPECT_EQ(clock.sleeps(), 0) << c.conn_str;
  }
  // The logged wording differs from the returned error, which has no prefix for an empty string,
  // so both are checked.
  EXPECT_NE(LogText().find("connect zk server failed:connection string is empty"),
            std::string::npos);
}

TEST_F(ZkConnPoolOpen, UnreachableServersGiveUpAtTheTenthConnectingEvent) {
  FastClock clock;
  ZkConnPool pool(clock, SystemRandom());
  std::string a = Loopback(UnusedLoopbackPort());
  std::string b = Loopback(UnusedLoopbackPort());
  auto conn = pool.GetZkInstance(a + "," + b);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(ErrorOf(conn), "connect zk server[\"[" + a + " " + b + "]\"] timeout 10s");
  EXPECT_EQ(clock.sleeps(), 9);  // one pause after each of the first nine Connecting events
  EXPECT_NE(LogText().find("connect zk server:[\"[" + a + " " + b + "]\"] timeout 10s"),
            std::string::npos);
}

TEST_F(ZkConnPoolOpen, ServerThatNeverAnswersTimesOutAtTheSameBound) {
  // The kernel completes the TCP handshake; nothing ever reads or answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which makes bind() choose a free one; getsockname()
  // below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept(), so connections stay in the backlog. The room for 16 lets the client's
  // repeated attempts complete their handshakes too.
  ASSERT_EQ(listen(fd, 16), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string server = Loopback(ntohs(addr.sin_port));

  FastClock clock;
  ZkConnPool pool(clock, SystemRandom());
  auto conn = pool.GetZkInstance(server);
  // The socket must stay open until the call returns, or the attempts would be refused instead of
  // left unanswered. Closing it before the assertions also frees it when one of them ends the
  // test.
  close(fd);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(ErrorOf(conn), "connect zk server[\"[" + server + "]\"] timeout 10s");
  // Ten Connecting events with a pause after each but the last, the same count as for refused
  // connections.
  EXPECT_EQ(clock.sleeps(), 9);
}

// Confined to the test thread. One server for the whole suite.
class ZkConnTest : public LoggedTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new ZkServer;
    // The result is kept instead of asserted here, so that SetUp() can report a failed start in
    // each test that needs the server.
    start_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    LoggedTest::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function alone, so this one has to
    // stop by itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_.ok()) << start_.error();
    // Test data goes in through a client of its own, independent of the pool being tested.
    auto client = ZkTestClient::Connect(server_->ConnStr());
    ASSERT_TRUE(client.ok()) << client.error();
    client_ = std::move(*client);
  }

  static inline ZkServer* server_ = nullptr;
  static inline Status start_;
  std::unique_ptr<ZkTestClient> client_;
  FastClock clock_{1};  // a connection may take up to nine seconds
  // Must stay declared after clock_: members are built in order and destroyed in reverse, so the
  // clock exists for the pool's whole life.
  ZkConnPool pool_{clock_, SystemRandom()};
};

TEST_F(ZkConnTest, ConnectsOnceAndReadsNodesAndChildren) {
  ASSERT_TRUE(client_->Create("/conn/read/a", "hello").ok());
  ASSERT_TRUE(client_->Create("/conn/read/b", "").ok());

  auto conn = pool_.GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ((*conn)->State(), ZkState::kHasSession);
  // The server's least session time-out is two ticks (4 s): the 3 s asked is raised, and said.
  EXPECT_EQ((*conn)->GrantedTimeout(), 4000ms);
  EXPECT_NE(LogText().find("[WARN][zk] session time-out 3000 ms asked of [" +
                           server_->ConnStr() + "], the server granted 4000 ms"),
            std::string::npos)
      << LogText();
  auto again = pool_.GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), conn->get());  // a live pooled connection is shared

  auto a = pool_.GetNode(*conn, "/conn/read/a");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, "hello");
  auto b = pool_.GetNode(*conn, "/conn/read/b");
  ASSERT_TRUE(b.ok()) << b.error();
  // A node without data is a successful read of an empty string, not an error.
  EXPECT_EQ(*b, "");
  auto children = pool_.ListChildren(*conn, "/conn/read");
  ASSERT_TRUE(children.ok()) << children.error();
  // ZooKeeper returns children in no particular order, so they are sorted before the comparison.
  std::sort(children->begin(), children->end());
  EXPECT_EQ(*children, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(ErrorOf(pool_.GetNode(*conn, "/conn/read/missing")), "zk: no node");
  EXPECT_EQ(ErrorOf(pool_.ListChildren(*conn, "/conn/missing")), "zk: no node");
  // An empty path has an error of its own, distinct from that of a node that does not exist.
  EXPECT_EQ(ErrorOf(pool_.GetNode(*conn, "")), "Invalid Path");
  EXPECT_EQ(ErrorOf(pool_.ListChildren(*conn, "")), "Invalid Path");
}

TEST_F(ZkConnTest, LargeNodeDataIsReadWhole) {
  std::string big(100 * 1024, 'x');
  // The distinct last byte shows that the tail of the 102400 bytes arrived, not merely a string of
  // the right length. The size stays well below ZooKeeper's default limit of about 1 MB per node.
  big.back() = 'y';
  ASSERT_TRUE(client_->Create("/conn/big", big).ok());
  auto conn = pool_.GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto data = (*conn)->GetNode("/conn/big");
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_EQ(*data, big);
}

TEST_F(ZkConnTest, ChildWatchFiresOnceAndClosingEndsPendingWatches) {
  ASSERT_TRUE(client_->Create("/conn/watch", "").ok());
  auto conn = pool_.GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(conn.ok()) << conn.error();

  auto watched = (*conn)->ListChildrenW("/conn/watch");
  ASSERT_TRUE(watched.ok()) << watched.error();
  EXPECT_TRUE(watched->children.empty());
  ASSERT_TRUE(client_->Create("/conn/watch/x", "").ok());
  // The bounded wait comes first because get() on a future would block forever if the watch did
  // not fire.
  ASSERT_EQ(watched->event.wait_for(15s), std::future_status::ready);
  ZkEvent ev = watched->event.get();
  EXPECT_EQ(ev.type, ZkEventType::kChildrenChanged);
  EXPECT_EQ(ev.state, ZkState::kHasSession);
  EXPECT_EQ(ev.path, "/conn/watch");

  // The callback writes last before it raises calls, and the test reads calls first. Once that
  // atomic reads 1, the plain ZkEvent can be read even if the callback ran on another thread. Both
  // are captured by reference, so they must outlive the watch, which Close() ends below.
  std::atomic<int> calls{0};
  ZkEvent last;
  auto pending = (*conn)->ListChildrenW("/conn/watch", [&](const ZkEvent& e) {
    last = e;
    ++calls;
  });
  ASSERT_TRUE(pending.ok()) << pending.error();
  // The first watch was used up by the creation of x, so this second listing returns x and sets a
  // new watch.
  EXPECT_EQ(*pending, std::vector<std::string>{"x"});
  (*conn)->Close();
  // Checked without any wait: Close() has to deliver the pending watch before it returns.
  EXPECT_EQ(calls, 1);
  // This type tells a watch that ended with its connection from a real change; the path still
  // names the watched node.
  EXPECT_EQ(last.type, ZkEventType::kNotWatching);
  EXPECT_EQ(last.path, "/conn/watch");
  EXPECT_EQ((*conn)->State(), ZkState::kDisconnected);
  EXPECT_EQ(ErrorOf((*conn)->GetNode("/conn/watch")), "zk: connection closed");
  (*conn)->Close();  // idempotent, and the watch is not delivered twice
  EXPECT_EQ(calls, 1);
}

TEST_F(ZkConnTest, ReadsOnADisconnectedConnectionReconnectOnlyWhilePooled) {
  ASSERT_TRUE(client_->Create("/conn/re/a", "v").ok());
  auto conn = pool_.GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(conn.ok()) << conn.error();
  (*conn)->Close();

  auto data = pool_.GetNode(*conn, "/conn/re/a");  // reconnects under its connection string
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_EQ(*data, "v");
  auto now = pool_.GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(now.ok());
  // The reconnect put a new object in the pool, while the caller's pointer still refers to the
  // closed one. Callers that want the live connection must ask the pool again.
  EXPECT_NE(now->get(), conn->get());
  EXPECT_EQ((*now)->State(), ZkState::kHasSession);

  // The old connection has been replaced: nothing to reconnect under.
  EXPECT_EQ(ErrorOf(pool_.GetNode(*conn, "/conn/re/a")), "get connstr fail, conn is Invalid");
  EXPECT_EQ(ErrorOf(pool_.ListChildren(*conn, "/conn/re")), "get connstr fail, conn is Invalid");
}

// Ends `conn`'s session from outside and waits until the client has noticed.
void ExpireAndNotice(const std::string& conn_str, ZkConn& conn) {
  // The id and password identify the session to be ended from outside, so they are taken while it
  // is still alive.
  const ZkConn::SessionKey key = conn.Key();
  ASSERT_TRUE(k3::testing::ExpireZkSession(conn_str, key.id, key.password).ok());
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (conn.State() != ZkState::kExpired && std::chrono::steady_clock::now() < deadline) {
    (void)conn.GetNode("/");  // nudges the client to notice
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(conn.State(), ZkState::kExpired);
}

// The pause before the new session is no sleep: calls fail at once, telling what is left of
// it, and the one call after it opens the one new session that every caller then shares.
TEST_F(ZkConnTest, AnExpiredSessionIsReplacedOnceItsRandomPauseHasPassed) {
  // Drawing the largest value makes the random pause exactly 7000 ms, the limit given to the pool
  // below.
  k3::testing::FakeRandom most(/*max=*/true);
  k3::testing::SteppedFastClock clock;
  ZkConnPool pool(clock, most, 20s, 7000ms);
  const std::string zk = server_->ConnStr();
  auto conn = pool.GetZkInstance(zk);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // With a live session there is no pause, which is reported as no value rather than as zero.
  EXPECT_EQ(pool.ReopenWait(zk), std::nullopt);
  ExpireAndNotice(zk, **conn);

  const auto before = clock.Now();
  EXPECT_EQ(ErrorOf(pool.GetZkInstance(zk)),
            "zk session of " + zk + " expired: no new one for 7000 ms");
  EXPECT_EQ(clock.Now(), before) << "the pool slept";
  EXPECT_EQ(pool.ReopenWait(zk), 7000ms);
  // One millisecond short of the end: 7000 - 6999 leaves 1 ms, and calls must still fail. The next
  // step lands exactly on 7000 ms, where opening is allowed.
  clock.Advance(6999ms);
  EXPECT_EQ(ErrorOf(pool.GetZkInstance(zk)),
            "zk session of " + zk + " expired: no new one for 1 ms");
  EXPECT_EQ(pool.ReopenWait(zk), 1ms);
  clock.Advance(1ms);

  // Callers all at once: one new session.
  std::vector<std::future<Result<std::shared_ptr<ZkConn>>>> calls;
  for (int i = 0; i < 4; ++i) {
    // The explicit launch policy gives each call its own thread. The default could defer them all
    // to get(), where they would run one after another and not compete.
    calls.push_back(std::async(std::launch::async, [&] { return pool.GetZkInstance(zk); }));
  }
  std::vector<ZkConn*> opened;
  for (auto& c : calls) {
    auto got = c.get();
    // A caller may be turned away while another is opening the session, so errors are tolerated
    // here. Those that succeed must all hold the same connection, and at least one has to.
    if (got.ok()) opened.push_back(got->get());
  }
  auto fresh = pool.GetZkInstance(zk);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // Comparing addresses is meaningful because conn still owns the old object, so its memory cannot
  // have been reused for the new one.
  EXPECT_NE(fresh->get(), conn->get());
  EXPECT_NE((*fresh)->SessionId(), (*conn)->SessionId());
  EXPECT_EQ((*fresh)->State(), ZkState::kHasSession);
  ASSERT_FALSE(opened.empty());
  for (ZkConn* c : opened) EXPECT_EQ(c, fresh->get()) << "a second new session";
  EXPECT_EQ(pool.ReopenWait(zk), std::nullopt);
  // The pool asks for one of 7001 values, and the largest gives 7000 ms, so the limit itself can
  // be drawn. The single entry also shows that repeated and concurrent calls did not draw again.
  EXPECT_EQ(most.asked(), std::vector<int64_t>{7001}) << "one pause per expired session";
  const std::string log = LogText();
  const std::string drawn = "[zk] session of " + zk + " expired: a new one in 7000 ms";
  ASSERT_NE(log.find(drawn), std::string::npos) << log;
  // The second search starts one character past the first hit, so finding nothing proves a single
  // occurrence.
  EXPECT_EQ(log.find(drawn, log.find(drawn) + 1), std::string::npos) << "logged twice";
}

TEST_F(ZkConnTest, ABriefOutageKeepsTheSessionAndItsWatchWhileReadsGoOn) {
  ASSERT_TRUE(client_->Create("/conn/outage/a", "v").ok());
  // Sessions long enough to outlast the restart; pauses of real length while opening, so that
  // a wrongly opened second session would have the time to connect once the server is back.
  ZkConnPool pool(clock_, SystemRandom(), 20s);
  auto conn = pool.GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(conn.ok()) << conn.error();
  const int64_t session = (*conn)->SessionId();
  // A session id of 0 would make the later comparison of ids meaningless.
  ASSERT_NE(session, 0);
  // Opening may already have paused, so the count is taken here and compared after the outage; any
  // growth would mean another connection was being opened.
  const int opening_pauses = clock_.sleeps();
  auto watched = (*conn)->ListChildrenW("/conn/outage");
  ASSERT_TRUE(watched.ok()) << watched.error();

  // Reads go on all through the outage, as lookups and the refresh would.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, read_ok_after_restart{0};
  std::atomic<bool> restarted{false};
  std::thread reader([&] {
    while (!done) {
      auto c = pool.GetZkInstance(server_->ConnStr());
      if (c.ok()) {
        bool ok = pool.GetNode(*c, "/conn/outage/a").ok();
        // Counts successes once the flag is up. It is raised while the server is still down and
        // after at least 20 further reads, so a success left over from before the stop is not
        // counted.
        if (ok && restarted) ++read_ok_after_restart;
      }
      // Failed reads count too, so wait_reads() makes progress while the server is down.
      ++reads;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto wait_reads = [&](int n) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (reads < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  };
  // Lets reading get under way, so that the stop hits a connection in use.
  wait_reads(5);
  server_->Stop();
  const int before = reads;
  wait_reads(before + 20);  // some of them between two reconnect attempts
  restarted = true;
  ASSERT_TRUE(server_->Start().ok()) << server_->Output();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read_ok_after_restart == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  // The reader uses the locals of this test by reference and has to end before they go; joining
  // here also leaves the checks below without competing calls.
  reader.join();
  ASSERT_GT(read_ok_after_restart, 0);

  auto now = pool.GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(now.ok()) << now.error();
  // The same object and the same session id together show that the client resumed its session
  // instead of being replaced.
  EXPECT_EQ(now->get(), conn->get());
  EXPECT_EQ((*now)->SessionId(), session);
  EXPECT_EQ(clock_.sleeps(), opening_pauses);  // no second session was ever being opened

  // The watch set before the outage survives it.
  auto client = ZkTestClient::Connect(server_->ConnStr());
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE((*client)->Create("/conn/outage/b", "").ok());
  ASSERT_EQ(watched->event.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(watched->event.get().type, ZkEventType::kChildrenChanged);
}

}  // namespace
}  // namespace k3::discovery
