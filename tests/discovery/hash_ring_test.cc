#include "discovery/hash_ring.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace k3::discovery {
namespace {

TEST(Crc32Test, MatchesTheIeeeCheckValue) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

// Fixed values: a ring placed with Mix64 must pick the same owners in every build.
TEST(Mix64Test, IsFixedAndSpreadsNeighbouringTexts) {
  EXPECT_EQ(Mix64(""), 0xf52a15e9a9b5e89bu);
  EXPECT_EQ(Mix64("010.0.0.1:7001"), 0x4e1847b847390729u);
  EXPECT_NE(Mix64("010.0.0.1:7001") >> 32, Mix64("110.0.0.1:7001") >> 32);
}

TEST(HashRingTest, RingHashNames) {
  EXPECT_EQ(ParseRingHash(""), RingHash::kCrc32);
  EXPECT_EQ(ParseRingHash("crc32"), RingHash::kCrc32);
  EXPECT_EQ(ParseRingHash("mix64"), RingHash::kMix64);
  EXPECT_EQ(ParseRingHash("CRC32"), std::nullopt);
}

TEST(HashRingTest, OwnerOfKeys) {
  const std::vector<std::string> three = {"10.0.0.1:7001", "10.0.0.2:7001", "10.0.0.3:7001"};
  const std::vector<std::string> two = {"10.0.0.1:7001", "10.0.0.2:7001"};
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::string key;
    std::string owner;
  } cases[] = {
      {"three instances, .11", three, "192.168.1.11", "10.0.0.3:7001"},
      {"three instances, .10", three, "192.168.1.10", "10.0.0.1:7001"},
      {"two instances, .11", two, "192.168.1.11", "10.0.0.2:7001"},
      {"two instances, .10", two, "192.168.1.10", "10.0.0.1:7001"},
      // The key hashes exactly onto point 8 of 10.0.0.2:7001; the next point up belongs to
      // 10.0.0.1:7001, so only a strictly-greater search picks it.
      {"key on a point", two, "810.0.0.2:7001", "10.0.0.1:7001"},
      // The key hashes above every point: wrap to the lowest point (10.0.0.2:7001's), not the
      // highest (10.0.0.1:7001's).
      {"wrap around", two, "127.0.0.67", "10.0.0.2:7001"},
      // Point 9 of 10.1.139.9:7001 and point 15 of 10.1.165.162:7001 share one value, and
      // this key lands on it: the node added later owns it.
      {"collision, later wins", {"10.1.139.9:7001", "10.1.165.162:7001"}, "192.168.0.71",
       "10.1.165.162:7001"},
      {"collision, order reversed", {"10.1.165.162:7001", "10.1.139.9:7001"}, "192.168.0.71",
       "10.1.139.9:7001"},
  };
  for (const auto& c : cases) {
    HashRing ring;
    for (const auto& n : c.nodes) ring.Add(n);
    auto got = ring.Get(c.key);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.owner) << c.name;
  }
}

TEST(HashRingTest, OneNodeOwnsEveryKey) {
  for (RingHash hash : {RingHash::kCrc32, RingHash::kMix64}) {
    HashRing ring(160, hash);
    ring.Add("127.0.0.1:7001");
    for (const char* key : {"", "10.0.0.1", "192.168.1.10", "192.168.1.11", "127.0.0.67"}) {
      auto got = ring.Get(key);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, "127.0.0.1:7001") << key;
    }
  }
}

std::vector<std::string> Instances(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("10.200.0." + std::to_string(i) + ":7001");
  return out;
}

std::string Agent(int i) {
  return "10." + std::to_string(16 + i / 65024) + "." + std::to_string(i / 254 % 256) + "." +
         std::to_string(1 + i % 254);
}

// With Mix64 a key goes to the nearer of its two probes' points: the busiest of 50 instances
// stays close to the mean at 160 points, where one probe leaves it about a quarter above.
TEST(HashRingTest, Mix64SpreadsFiftyInstancesEvenlyAt160Points) {
  HashRing ring(160, RingHash::kMix64);
  for (const std::string& n : Instances(50)) ring.Add(n);
  std::map<std::string, int> load;
  const int agents = 50'000;
  for (int i = 0; i < agents; ++i) ++load[ring.Get(Agent(i)).value()];
  ASSERT_EQ(load.size(), 50u);
  int busiest = 0;
  for (const auto& [node, n] : load) busiest = std::max(busiest, n);
  EXPECT_LE(busiest / (agents / 50.0), 1.2);
}

// An instance added takes keys only for itself, and one removed gives away only its own: no key
// moves between instances that stay.
TEST(HashRingTest, AChangeOfInstancesMovesOnlyTheKeysOfTheOneThatChanged) {
  for (RingHash hash : {RingHash::kCrc32, RingHash::kMix64}) {
    HashRing before(160, hash), after(160, hash);
    const std::vector<std::string> nodes = Instances(11);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i != 5) before.Add(nodes[i]);
      after.Add(nodes[i]);
    }
    int moved = 0;
    for (int i = 0; i < 20'000; ++i) {
      const std::string old_owner = before.Get(Agent(i)).value();
      const std::string new_owner = after.Get(Agent(i)).value();
      if (old_owner == new_owner) continue;
      ++moved;
      EXPECT_EQ(new_owner, nodes[5]) << Agent(i);
    }
    EXPECT_GT(moved, 20'000 / 11 / 2);  // the new one got a share
  }
}

// Fixed owners: a ring placed with Mix64 must pick the same owner in every build and on every
// host, or agents would change instance with an upgrade.
TEST(HashRingTest, Mix64OwnersAreFixed) {
  HashRing ring(160, RingHash::kMix64);
  for (const std::string& n : Instances(3)) ring.Add(n);
  EXPECT_EQ(HashRing::SecondProbe(0), 0xe220a8397b1dcdafu);
  std::string owners;
  for (int i = 0; i < 12; ++i) owners += ring.Get(Agent(i)).value().substr(9, 1);
  EXPECT_EQ(owners, "111331332322");
}

TEST(HashRingTest, EmptyRingFails) {
  HashRing ring;
  auto got = ring.Get("192.168.1.10");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "empty circle");
}

}  // namespace
}  // namespace k3::discovery
