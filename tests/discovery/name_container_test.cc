#include "discovery/name_container.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace k3::discovery {
namespace {

NameNodeContent Node(const std::string& ip, uint32_t port) {
  NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n;
}

// Children that come and go leave nothing behind: after rounds of thousands of new names the
// cache holds the contents of the names listed now, and no more.
TEST(NameContainerTest, ContentsOfChildrenThatLeftAreDropped) {
  NameContainer names(SystemRandom());
  constexpr int kPerRound = 5000;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> full;
    std::vector<NameNodeContent> contents;
    for (int i = 0; i < kPerRound; ++i) {
      full.push_back(fmt::format("/t/r{}-n{}", round, i));
      contents.push_back(Node("127.0.0.1", static_cast<uint32_t>(1000 + i)));
    }
    ASSERT_TRUE(names.SetNameBatch(kTransferNs, full, contents));
    EXPECT_EQ(names.ContentCount(), static_cast<size_t>(kPerRound)) << "round " << round;
  }
  // A name two short names list keeps its content while either still lists it.
  ASSERT_TRUE(names.SetNameBatch(kTransferNs, {"/shared/a", "/t/b"},
                                 {Node("127.0.0.1", 1), Node("127.0.0.1", 2)}));
  ASSERT_TRUE(names.SetNameBatch(kTransferGray, {"/shared/a"}, {Node("127.0.0.1", 1)}));
  ASSERT_TRUE(names.SetNameBatch(kTransferNs, {}, {}));
  EXPECT_EQ(names.ContentCount(), 1u);
  auto gray = names.GetName(kTransferGray);
  ASSERT_TRUE(gray.ok()) << gray.error();
  EXPECT_EQ(gray->port, 1);
}

}  // namespace
}  // namespace k3::discovery
