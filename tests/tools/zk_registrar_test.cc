// The sink's name-service registration against a real ZooKeeper server.

#include "sink/zk_registrar.h"

#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "name_node.pb.h"
#include "testutil/zk_server.h"

namespace k3::sink {
namespace {

using namespace std::chrono_literals;

void IgnoreEvent(zhandle_t*, int, int, const char*, void*) {}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A plain session on `conn`, optionally taking over an existing one; null when it cannot
// connect within 10 s.
zhandle_t* Connect(const std::string& conn, const clientid_t* session = nullptr) {
  zhandle_t* zh = zookeeper_init(conn.c_str(), IgnoreEvent, 4000, session, nullptr, 0);
  if (zh && !WaitUntil([&] { return zoo_state(zh) == ZOO_CONNECTED_STATE; }, 10s)) {
    zookeeper_close(zh);
    return nullptr;
  }
  return zh;
}

// Thread-compatible: callers must synchronize.
struct Node {
  int rc = ZNONODE;
  std::string data;
  int64_t owner = 0;
};

Node Read(zhandle_t* zh, const std::string& path) {
  Node n;
  char buf[256];
  int len = sizeof buf;
  struct Stat st {};
  n.rc = zoo_get(zh, path.c_str(), 0, buf, &len, &st);
  if (n.rc == ZOK) {
    n.data.assign(buf, len > 0 ? len : 0);
    n.owner = st.ephemeralOwner;
  }
  return n;
}

TEST(ZkRegistrarServerTest, RegistersReplacesStaleNodesAndComesBackAfterExpiry) {
  testing::ZkServer zk;
  if (Status s = zk.Start(); !s.ok()) GTEST_SKIP() << "no ZooKeeper server: " << s.error();
  zoo_set_debug_level(static_cast<ZooLogLevel>(0));
  const std::string transfer = "/kestrel3/transfer/127.0.0.1:4321";
  const std::string heartbeat = "/kestrel3/hb/x/127.0.0.1:4321";

  // An instance node of the same address left by another session.
  auto stale = testing::ZkTestClient::Connect(zk.ConnStr());
  ASSERT_TRUE(stale.ok()) << stale.error();
  ASSERT_TRUE((*stale)->Create(transfer, "stale", true).ok());

  ZkRegistrarOptions o;
  o.servers = zk.ConnStr();
  o.paths = {"/kestrel3/transfer", "/kestrel3/hb/x"};
  o.port = 4321;
  o.session_timeout = 4000ms;
  o.retry_wait = 50ms;
  testing::FastClock clock;
  ZkRegistrar reg(o, clock);
  ASSERT_TRUE(reg.Start().ok());
  ASSERT_TRUE(reg.WaitRegistered(30s));

  zhandle_t* reader = Connect(zk.ConnStr());
  ASSERT_NE(reader, nullptr);
  const int64_t first = reg.CurrentSession().id;
  for (const auto& path : {transfer, heartbeat}) {
    Node n = Read(reader, path);
    ASSERT_EQ(n.rc, ZOK) << path;
    nameservice::NameNodeContent c;
    ASSERT_TRUE(c.ParseFromString(n.data)) << path;
    EXPECT_EQ(c.ip(), "127.0.0.1");
    EXPECT_EQ(c.port(), 4321u);
    EXPECT_EQ(n.owner, first) << path;
  }

  // Expire the registrar's session: a second client takes it over and closes it.
  bool renewed = false;
  for (int attempt = 0; attempt < 3 && !renewed; ++attempt) {
    ZkSession s = reg.CurrentSession();
    clientid_t id{};
    id.client_id = s.id;
    std::memcpy(id.passwd, s.password.data(), std::min(s.password.size(), sizeof id.passwd));
    if (zhandle_t* twin = Connect(zk.ConnStr(), &id)) zookeeper_close(twin);
    renewed = WaitUntil(
        [&] { return reg.registrations() >= 2 && reg.CurrentSession().id != first; }, 15s);
  }
  ASSERT_TRUE(renewed);
  ASSERT_TRUE(reg.WaitRegistered(30s));
  const int64_t second = reg.CurrentSession().id;
  EXPECT_TRUE(WaitUntil([&] { return Read(reader, transfer).owner == second; }, 10s));
  EXPECT_EQ(Read(reader, heartbeat).owner, second);

  // Stopping closes the session and takes the instance nodes with it; the service nodes stay.
  reg.Stop();
  EXPECT_EQ(Read(reader, transfer).rc, ZNONODE);
  EXPECT_EQ(Read(reader, "/kestrel3/hb/x").rc, ZOK);
  zookeeper_close(reader);
}

}  // namespace
}  // namespace k3::sink
