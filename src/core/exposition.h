#pragma once

// The exposition list: the metric collections that the HTTP API shows in the text exposition
// format, in the order they were added, beginning with the list's own registry. The start
// sequence builds the agent's list; every part of the agent that shows gauges adds them to it
// (or registers them in its registry); tests build their own.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/registry.h>

namespace k3 {

// Thread-safe: items_ is guarded by mu_; the registry is internally locked.
class ExpositionList {
 public:
  ExpositionList();
  ExpositionList(const ExpositionList&) = delete;
  ExpositionList& operator=(const ExpositionList&) = delete;

  // The list's own registry, always its first item: gauges that are registered by name (the
  // connection pools' creation gauges) go here.
  prometheus::Registry& Registry() const { return *registry_; }
  // Adds a collection once; adding it again does nothing.
  void Add(std::shared_ptr<prometheus::Collectable> collectable);
  // Everything added so far, in order.
  std::vector<std::shared_ptr<prometheus::Collectable>> Collectables() const;
  // All families collected now, rendered in the text exposition format.
  std::string RenderText() const;

 private:
  const std::shared_ptr<prometheus::Registry> registry_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<prometheus::Collectable>> items_;
};

}  // namespace k3
