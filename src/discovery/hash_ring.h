#pragma once

// A consistent-hash ring over CRC-32 (the IEEE 802.3 polynomial, as computed by zlib). Each
// node owns a fixed number of points; a key belongs to the owner of the first point strictly
// above the key's hash, wrapping round to the lowest point.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace k3::discovery {

// The CRC-32 of `text`.
uint32_t Crc32(std::string_view text);

// Thread-compatible: callers must synchronize.
class HashRing {
 public:
  static constexpr int kDefaultPoints = 20;

  explicit HashRing(int points_per_node = kDefaultPoints) : points_per_node_(points_per_node) {}

  // Places the node's points: point i sits at Crc32(decimal i followed by the node text).
  // A point that falls on an occupied value takes it over from the earlier node.
  void Add(const std::string& node);

  // The node that owns `key`; fails with "empty circle" when no node was added.
  Result<std::string> Get(std::string_view key) const;

 private:
  int points_per_node_;
  std::map<uint32_t, std::string> points_;  // point value -> node
};

}  // namespace k3::discovery
