#pragma once

// The exposition list: the metric collections that the HTTP API shows in the text exposition
// format, in the order they were added. MetricsRegistry() is always first.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>

namespace k3 {

// Thread-safe.
class ExpositionList {
 public:
  // Adds a collection once; adding it again does nothing.
  void Add(std::shared_ptr<prometheus::Collectable> collectable);
  // Everything added so far, in order.
  std::vector<std::shared_ptr<prometheus::Collectable>> Collectables() const;
  // All families collected now, rendered in the text exposition format.
  std::string RenderText() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<prometheus::Collectable>> items_;
};

// The process-wide list.
ExpositionList& Exposition();

}  // namespace k3
