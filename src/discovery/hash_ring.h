#pragma once

// A consistent-hash ring. Each node owns a fixed number of points; a key belongs to the owner
// of the first point strictly above the key's hash, wrapping round to the lowest point.
//
// Two hashes place points and keys: CRC-32 (the IEEE 802.3 polynomial, as computed by zlib),
// with which a ring of 20 points per node gives the owners the back end has always expected,
// and Mix64, a 64-bit hash whose values spread evenly. With Mix64 a key is looked up at two
// places of the ring (two probes, its hash and a second hash derived from it) and the point
// nearer above its probe wins: a node's load is then no longer the sum of its own arcs, whose
// spread only falls with the square root of the points, but the busiest of 50 nodes carries
// about 1.1 times the mean at 160 points instead of about 1.2-1.25 (bench/ring_balance.cc). A
// node added or removed still moves only the keys whose nearest point it holds.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace k3::discovery {

// The CRC-32 of `text`.
uint32_t Crc32(std::string_view text);

// A 64-bit hash of `text`: FNV-1a over the bytes, then the SplitMix64 finaliser, so that texts
// differing in one character land far apart. Fixed here (not std::hash), hence the same in
// every build and on every host.
uint64_t Mix64(std::string_view text);

enum class RingHash { kCrc32, kMix64 };

// "crc32" (also empty) or "mix64"; nothing for any other text.
std::optional<RingHash> ParseRingHash(std::string_view name);

// Thread-compatible: callers must synchronize.
class HashRing {
 public:
  static constexpr int kDefaultPoints = 20;

  explicit HashRing(int points_per_node = kDefaultPoints, RingHash hash = RingHash::kCrc32)
      : points_per_node_(points_per_node), hash_(hash) {}

  // Places the node's points: point i sits at the hash of decimal i followed by the node text.
  // A point that falls on an occupied value takes it over from the earlier node.
  void Add(const std::string& node);

  // The node that owns `key`; fails with "empty circle" when no node was added.
  Result<std::string> Get(std::string_view key) const;

  // The second probe of a key with Mix64 (see the top of this file), from its first.
  static uint64_t SecondProbe(uint64_t first);

 private:
  uint64_t hash(std::string_view text) const;
  // The first point strictly above `at`, wrapping round; the ring must not be empty.
  std::map<uint64_t, std::string>::const_iterator above(uint64_t at) const;

  int points_per_node_;
  RingHash hash_;
  std::map<uint64_t, std::string> points_;  // point value -> node
};

}  // namespace k3::discovery
