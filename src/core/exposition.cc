/*
 * Keeps an ordered list of metric sources without duplicates and renders them as one text.
 * RenderText works on the copy that Collectables returns, so Collect runs without mu_ held.
 */
#include "core/exposition.h"

#include <algorithm>

#include <prometheus/text_serializer.h>

namespace k3 {

// items_ copies registry_, which is safe because registry_ is declared, and so initialized, first.
ExpositionList::ExpositionList()
    : registry_(std::make_shared<prometheus::Registry>()), items_{registry_} {}

void ExpositionList::Add(std::shared_ptr<prometheus::Collectable> collectable) {
  std::lock_guard lock(mu_);
  if (std::find(items_.begin(), items_.end(), collectable) == items_.end()) {
    items_.push_back(std::move(collectable));
  }
}

std::vector<std::shared_ptr<prometheus::Collectable>> ExpositionList::Collectables() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::string ExpositionList::RenderText() const {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& c : Collectables()) {
    auto collected = c->Collect();
    families.insert(families.end(), std::make_move_iterator(collected.begin()),
                    std::make_move_iterator(collected.end()));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace k3
