#include "discovery/hash_ring.h"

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

TEST(HashRingTest, EmptyRingFails) {
  HashRing ring;
  auto got = ring.Get("192.168.1.10");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "empty circle");
}

}  // namespace
}  // namespace k3::discovery
