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

uint64_t Mix64(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325u;  // FNV-1a offset basis
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3u;  // FNV-1a prime
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9u;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebu;
  h ^= h >> 31;
  return h;
}

std::optional<RingHash> ParseRingHash(std::string_view name) {
  if (name.empty() || name == "crc32") return RingHash::kCrc32;
  if (name == "mix64") return RingHash::kMix64;
  return std::nullopt;
}

uint64_t HashRing::hash(std::string_view text) const {
  return hash_ == RingHash::kMix64 ? Mix64(text) : Crc32(text);
}

void HashRing::Add(const std::string& node) {
  for (int i = 0; i < points_per_node_; ++i) {
    points_.insert_or_assign(hash(std::to_string(i) + node), node);
  }
}

Result<std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) return Error{"empty circle"};
  auto it = points_.upper_bound(hash(key));
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

}  // namespace k3::discovery
