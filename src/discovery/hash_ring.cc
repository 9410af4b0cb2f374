#include "discovery/hash_ring.h"

#include <zlib.h>

namespace k3::discovery {

uint32_t Crc32(std::string_view text) {
  // zlib takes the length as uInt; feed long texts in pieces.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    uInt n = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
    crc = ::crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

void HashRing::Add(const std::string& node) {
  for (int i = 0; i < points_per_node_; ++i) {
    points_.insert_or_assign(Crc32(std::to_string(i) + node), node);
  }
}

Result<std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) return Error{"empty circle"};
  auto it = points_.upper_bound(Crc32(key));
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

}  // namespace k3::discovery
