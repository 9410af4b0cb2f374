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

namespace {

// The SplitMix64 finaliser.
uint64_t Finish(uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9u;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebu;
  h ^= h >> 31;
  return h;
}

}  // namespace

uint64_t Mix64(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325u;  // FNV-1a offset basis
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3u;  // FNV-1a prime
  }
  return Finish(h);
}

uint64_t HashRing::SecondProbe(uint64_t first) {
  return Finish(first + 0x9e3779b97f4a7c15u);  // the golden-ratio step of SplitMix64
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

std::map<uint64_t, std::string>::const_iterator HashRing::above(uint64_t at) const {
  auto it = points_.upper_bound(at);
  return it == points_.end() ? points_.begin() : it;
}

Result<std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) return Error{"empty circle"};
  const uint64_t first = hash(key);
  auto owner = above(first);
  if (hash_ == RingHash::kMix64) {
    // The distance up to each probe's point, round the ring (unsigned arithmetic wraps); a point
    // on the probe itself is a whole turn away, as the strictly-greater search has it.
    const uint64_t second = SecondProbe(first);
    auto other = above(second);
    const uint64_t d1 = owner->first - first - 1;
    const uint64_t d2 = other->first - second - 1;
    if (d2 < d1) owner = other;
  }
  return owner->second;
}

}  // namespace k3::discovery
