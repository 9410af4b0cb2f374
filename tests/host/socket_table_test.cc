/*
 * Checks the listing of a host's sockets from two sources: the text tables under /proc/net and the
 * kernel's sock_diag netlink dump. The parsers are fed fixture files and hand-built netlink bytes,
 * and the last test opens real sockets and queries the running kernel. Both routes end in the same
 * record, a state plus a local port in host byte order, which is why their results can be compared
 * directly.
 */
#include "host/socket_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "testutil/log_capture.h"

namespace k3::host {
namespace {

// HostFs takes this directory as its root, so a read of "/proc/net/tcp" lands in the fixture tree
// and not on the running host.
std::string ScanRoot() { return std::string(K3_SOURCE_DIR) + "/tests/host/fixtures/scan"; }

// Matches the local port alone. A client connected to the port has it as its remote port and is
// not counted.
size_t CountPort(const std::vector<SocketRecord>& v, uint16_t port) {
  return static_cast<size_t>(std::count_if(
      v.begin(), v.end(), [&](const SocketRecord& r) { return r.local_port == port; }));
}

TEST(ProcNetSocketsTest, StatesAndPortsOfBothFamilies) {
  HostFs fs(ScanRoot());
  std::vector<SocketRecord> v4 =
      ParseProcNetSockets(*fs.ReadFile("/proc/net/tcp"), kAllSocketStates);
  EXPECT_EQ(v4.size(), 5u);
  // The tables print ports in hexadecimal: 1988 is 07C4 there and 2181 is 0885.
  EXPECT_EQ(v4[0], (SocketRecord{kTcpListen, 1988}));
  EXPECT_EQ(v4[4], (SocketRecord{kTcpCloseWait, 2181}));
  // v4-mapped peers on an IPv6 socket: only the port after the last colon counts; the line
  // that is not a socket is skipped.
  std::vector<SocketRecord> v6 =
      ParseProcNetSockets(*fs.ReadFile("/proc/net/tcp6"), kAllSocketStates);
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_EQ(v6[1], (SocketRecord{kTcpEstablished, 2181}));
  EXPECT_EQ(v6[2], (SocketRecord{kTcpTimeWait, 0xC002}));
  // The state filter.
  std::vector<SocketRecord> estab =
      ParseProcNetSockets(*fs.ReadFile("/proc/net/tcp"), StateBit(kTcpEstablished));
  // StateBit builds a mask with one state in it, which cuts the five rows down to the two
  // established ones.
  EXPECT_EQ(estab.size(), 2u);
  // Empty text is an empty list, not an error. In the next check the port 1FFFF is 131071, above
  // the 16-bit limit of 65535, so the row is dropped and not cut down to FFFF.
  EXPECT_TRUE(ParseProcNetSockets("", kAllSocketStates).empty());
  EXPECT_TRUE(
      ParseProcNetSockets("   0: 0100007F:1FFFF 00000000:0000 0A\n", kAllSocketStates).empty());
}

TEST(SocketTableTest, TextTablesWhenNetlinkIsNotUsed) {
  // With false as the second argument the table reports itself as fallen back before the first
  // query.
  SocketTable table(HostFs(ScanRoot()), false);
  EXPECT_TRUE(table.FallenBack(SocketProtocol::kTcp));
  Result<std::vector<SocketRecord>> tcp = table.Sockets(SocketProtocol::kTcp, kAllSocketStates);
  ASSERT_TRUE(tcp.ok()) << tcp.error();
  // One TCP query joins both families: five rows from tcp and three from tcp6.
  EXPECT_EQ(tcp->size(), 8u);
  EXPECT_EQ(CountPort(*tcp, 2181), 3u);
  Result<std::vector<SocketRecord>> udp = table.Sockets(SocketProtocol::kUdp, kAllSocketStates);
  ASSERT_TRUE(udp.ok());
  // UDP rows reuse the TCP state codes; an unconnected UDP socket is listed as closed.
  EXPECT_EQ(*udp, (std::vector<SocketRecord>{{kTcpClose, 2181}}));

  // No table at all is a failure, not an empty host.
  SocketTable missing(HostFs("/nonexistent-root"), false);
  EXPECT_FALSE(missing.Sockets(SocketProtocol::kTcp, kAllSocketStates).ok());
}

// Netlink messages as the kernel lays them out.
void AppendMessage(std::string& buf, uint16_t type, const void* payload, size_t len) {
  nlmsghdr h{};
  // The length field covers header and payload but not the padding, while the buffer grows by the
  // aligned size so that the next message starts on a 4-byte boundary. A 5-byte payload gives
  // length 21 and 24 bytes in the buffer.
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + len);
  h.nlmsg_type = type;
  std::string m(NLMSG_ALIGN(h.nlmsg_len), '\0');
  std::memcpy(m.data(), &h, sizeof h);
  std::memcpy(m.data() + NLMSG_HDRLEN, payload, len);
  buf += m;
}

std::string DiagMessage(uint8_t state, uint16_t port) {
  inet_diag_msg m{};
  m.idiag_family = AF_INET6;
  m.idiag_state = state;
  // The kernel reports ports in network byte order, so the parser has to swap them back for the
  // 443 expected below.
  m.id.idiag_sport = htons(port);
  std::string buf;
  AppendMessage(buf, SOCK_DIAG_BY_FAMILY, &m, sizeof m);
  return buf;
}

TEST(DiagMessagesTest, RecordsEndAndErrors) {
  std::vector<SocketRecord> out;
  std::string part = DiagMessage(kTcpEstablished, 443) + DiagMessage(kTcpTimeWait, 50000);
  Result<bool> more = ParseDiagMessages(part, out);
  ASSERT_TRUE(more.ok());
  // False means that no end marker was seen and the caller has to receive again.
  EXPECT_FALSE(*more);
  int zero = 0;
  std::string end;
  // A dump ends with a message of its own whose payload is an int status, zero here.
  AppendMessage(end, NLMSG_DONE, &zero, sizeof zero);
  Result<bool> done = ParseDiagMessages(end, out);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done);
  // The second call was given the same vector and left the two earlier records in place: parsing
  // appends, so a dump can be spread over several buffers.
  EXPECT_EQ(out, (std::vector<SocketRecord>{{kTcpEstablished, 443}, {kTcpTimeWait, 50000}}));

  nlmsgerr err{};
  // Netlink carries errno values negated; the parser has to flip the sign to find the text for
  // EPERM.
  err.error = -EPERM;
  std::string refused;
  AppendMessage(refused, NLMSG_ERROR, &err, sizeof err);
  Result<bool> r = ParseDiagMessages(refused, out);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("operation not permitted"), std::string::npos) << r.error();

  // A message longer than what was received, and a socket message too short for its record.
  EXPECT_FALSE(ParseDiagMessages(DiagMessage(1, 1).substr(0, NLMSG_HDRLEN + 8), out).ok());
  // The header is consistent here, 16 + 4 = 20 bytes, but a 4-byte payload cannot hold an
  // inet_diag_msg.
  std::string short_msg;
  AppendMessage(short_msg, SOCK_DIAG_BY_FAMILY, &zero, sizeof zero);
  EXPECT_FALSE(ParseDiagMessages(short_msg, out).ok());
}

// This host's kernel, both ways: a listener and a connection of our own show up alike in the
// netlink dump and in the text tables.
TEST(SocketTableLiveTest, NetlinkAndTextTablesAgreeOnOwnSockets) {
  const int l = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  // The bind left the port at zero, so the kernel picked a free one; it is known only after this
  // call.
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin6_port);
  // An IPv4 client: the accepted socket is an IPv6 socket with a v4-mapped address.
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The accepted socket shares the listener's local port, while the client has a port of its own.
  // That makes two records for the port, not three.
  const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);

  // Capture has to begin before the tables are made, or a fallback warning could be missed.
  testing::LogCapture logs;
  SocketTable netlink(HostFs("/"));
  SocketTable text(HostFs("/"), false);
  Result<std::vector<SocketRecord>> a1 = netlink.Sockets(SocketProtocol::kTcp, kAllSocketStates);
  Result<std::vector<SocketRecord>> a2 = text.Sockets(SocketProtocol::kTcp, kAllSocketStates);
  // The two-family request and the per-family ones see the same sockets.
  Result<std::vector<SocketRecord>> joint =
      DiagDump(SocketProtocol::kTcp, AF_UNSPEC, kAllSocketStates);
  // Both sockets on the port are IPv6, so this dump should add 0 and the AF_INET6 one 2. The
  // queries have to run before the sockets are closed below.
  Result<std::vector<SocketRecord>> v4 = DiagDump(SocketProtocol::kTcp, AF_INET, kAllSocketStates);
  Result<std::vector<SocketRecord>> v6 =
      DiagDump(SocketProtocol::kTcp, AF_INET6, kAllSocketStates);
  ::close(s);
  ::close(c);
  ::close(l);
  ASSERT_TRUE(a1.ok()) << a1.error();
  ASSERT_TRUE(a2.ok()) << a2.error();
  // A kernel that refuses netlink does not fail the test, provided the fallback was logged.
  if (netlink.FallenBack(SocketProtocol::kTcp)) {
    EXPECT_NE(logs.Text().find("netlink sock_diag unusable"), std::string::npos);
  }
  EXPECT_EQ(CountPort(*a1, port), 2u);  // the listener and the accepted connection
  EXPECT_EQ(CountPort(*a2, port), 2u);
  // DiagDump has no text fallback to hide behind, so its results are compared only where the three
  // dumps succeeded.
  if (joint.ok() && v4.ok() && v6.ok()) {
    EXPECT_EQ(CountPort(*joint, port), CountPort(*v4, port) + CountPort(*v6, port));
    EXPECT_EQ(CountPort(*joint, port), 2u);
  }
  std::vector<SocketRecord> listening = *a1;
  std::erase_if(listening, [&](const SocketRecord& r) { return r.local_port != port; });
  // Dump order is not fixed. Sorting by state puts established (1) before listen (10), matching
  // the expected list, which checks the states as well as the count.
  std::sort(listening.begin(), listening.end(),
            [](const SocketRecord& x, const SocketRecord& y) { return x.state < y.state; });
  EXPECT_EQ(listening, (std::vector<SocketRecord>{{kTcpEstablished, port}, {kTcpListen, port}}));
}

}  // namespace
}  // namespace k3::host
