#pragma once

// An in-memory map whose entries live for a fixed time after they were last stored. Expired
// entries are invisible at once; their memory is given back by a purge that runs, at most once
// per purge interval, on the next call after the interval has passed (no background task, so the
// cache is driven entirely by its clock and tests can move time at will).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/clock.h"

namespace k3::host {

// Thread-safe: every member takes mu_. The clock must outlive the cache.
template <typename K, typename V>
class ExpiringCache {
 public:
  using Duration = std::chrono::milliseconds;

  ExpiringCache(Clock& clock, Duration ttl, Duration purge_every)
      : clock_(clock),
        ttl_(ttl),
        purge_every_(purge_every),
        next_purge_(clock.Now() + purge_every) {}
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Stores (or replaces) the value; its lifetime starts again.
  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = clock_.Now();
    maybePurge(now);
    items_[key] = Item{std::move(value), now + ttl_};
  }

  // The value while it has not expired. An entry stays alive up to and including the instant
  // its lifetime ends.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = clock_.Now();
    maybePurge(now);
    auto it = items_.find(key);
    if (it == items_.end() || now > it->second.expires) return std::nullopt;
    return it->second.value;
  }

  bool Contains(const K& key) { return Get(key).has_value(); }

  // Entries held in memory, expired ones not yet purged included.
  size_t StoredCount() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    V value;
    Clock::time_point expires;
  };

  void maybePurge(Clock::time_point now) {  // requires mu_
    if (now < next_purge_) return;
    next_purge_ = now + purge_every_;
    std::erase_if(items_, [&](const auto& e) { return now > e.second.expires; });
  }

  Clock& clock_;
  const Duration ttl_;
  const Duration purge_every_;
  std::mutex mu_;
  // Guarded by mu_.
  Clock::time_point next_purge_;
  std::unordered_map<K, Item> items_;
};

}  // namespace k3::host
