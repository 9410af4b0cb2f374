#include "discovery/name_container.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "log/logger.h"

namespace k3::discovery {

bool NameContainer::SetNameBatch(const std::string& short_name,
                                 const std::vector<std::string>& full_names,
                                 const std::vector<NameNodeContent>& contents) {
  std::unique_lock lock(mu_);
  auto& list = map_name_values_[short_name];
  const std::vector<std::string> before = std::move(list);
  list.clear();
  bool changed = false;
  if (!full_names.empty() && !contents.empty()) {
    size_t n = std::min(full_names.size(), contents.size());
    for (size_t k = 0; k < n; ++k) {
      NameNodeContent& kept = map_nnc_[full_names[k]];
      if (kept.ip() != contents[k].ip() || kept.port() != contents[k].port()) changed = true;
      kept = contents[k];
      list.push_back(full_names[k]);
    }
  }
  if (list != before) dropUnlistedLocked(before);
  return changed || list != before;
}

void NameContainer::dropUnlistedLocked(const std::vector<std::string>& candidates) {
  std::set<std::string_view> listed;
  for (const auto& [short_name, names] : map_name_values_) listed.insert(names.begin(), names.end());
  for (const auto& full : candidates) {
    if (!listed.contains(full)) map_nnc_.erase(full);
  }
}

size_t NameContainer::ContentCount() const {
  std::shared_lock lock(mu_);
  return map_nnc_.size();
}

Result<Instance> NameContainer::GetName(const std::string& short_name) const {
  std::shared_lock lock(mu_);
  auto it = map_name_values_.find(short_name);
  if (it == map_name_values_.end()) return Error{"shortname to zk node empty"};
  const auto& list = it->second;
  if (list.empty()) return Error{"shortname length to zk node empty"};
  // The empty list was refused above, so the range is never zero; with 3 names the index is 0, 1
  // or 2.
  const std::string& full = list[static_cast<size_t>(random_.Int(static_cast<int64_t>(list.size())))];
  if (full.empty()) {
    log::ERRORF("[name_container]no full name for short name {}", short_name);
    return Error{"no full name"};
  }
  auto nnc = map_nnc_.find(full);
  if (nnc == map_nnc_.end()) {
    log::ERRORF("[name_container]no name node content for full name {}", full);
    return Error{"no name node"};
  }
  return Instance{nnc->second.ip(), static_cast<int64_t>(nnc->second.port())};
}

std::optional<Instance> NameContainer::GetInstance(const std::string& short_name) const {
  // No lock is taken here because GetName takes mu_ itself, and a shared_mutex must not be locked
  // twice by one thread.
  auto r = GetName(short_name);
  if (!r) {
    log::ERRORF("{}", r.error());
    return std::nullopt;
  }
  return *r;
}

std::map<std::string, NameNodeContent> NameContainer::Listed(
    const std::string& short_name) const {
  std::map<std::string, NameNodeContent> out;
  std::shared_lock lock(mu_);
  auto it = map_name_values_.find(short_name);
  if (it == map_name_values_.end()) return out;
  for (const auto& full : it->second) {
    auto nnc = map_nnc_.find(full);
    if (nnc != map_nnc_.end()) out.emplace(full, nnc->second);
  }
  return out;
}

Result<std::vector<NameNodeContent>> NameContainer::GetNameBatch(
    const std::string& short_name) const {
  std::shared_lock lock(mu_);
  auto it = map_name_values_.find(short_name);
  if (it == map_name_values_.end()) return Error{"shortname to zk node empty"};
  if (it->second.empty()) return Error{"shortname length to zk node empty"};
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const auto& full : it->second) {
    auto nnc = map_nnc_.find(full);
    // A name without content yields a default record, so result k still belongs to name k of the
    // list.
    out.push_back(nnc == map_nnc_.end() ? NameNodeContent() : nnc->second);
  }
  return out;
}

std::string NameContainer::DebugString() const {
  std::shared_lock lock(mu_);
  std::string out = "{";
  for (const auto& [short_name, list] : map_name_values_) {
    out += fmt::format("{}: [", short_name);
    for (size_t i = 0; i < list.size(); ++i) {
      auto nnc = map_nnc_.find(list[i]);
      out += fmt::format("{}{}={}:{}", i ? " " : "", list[i],
                         nnc == map_nnc_.end() ? "" : nnc->second.ip(),
                         nnc == map_nnc_.end() ? 0u : nnc->second.port());
    }
    out += "] ";
  }
  // Drops the space after the last "] "; an empty cache holds just "{" and keeps it, giving "{}".
  if (out.size() > 1) out.pop_back();
  out += "}";
  return out;
}

std::map<std::string, std::vector<std::string>> NameContainer::Snapshot() const {
  std::shared_lock lock(mu_);
  return map_name_values_;
}

}  // namespace k3::discovery
