/*
 * Keeps an in-memory table, per directory, of waiting files and the reader's state. Appends add to
 * a file's tally, a listing drops vanished files and measures unknown ones, and a summary adds up
 * what is left. One mutex guards the table and is released while files are measured.
 */
#include "delivery/resend_backlog.h"

#include <charconv>
#include <set>
#include <utility>

namespace k3::delivery {
namespace {

// The whole name must be a decimal number that fits: "12a", an empty name or an overflowing one
// gives nullopt.
std::optional<int64_t> NameTime(const std::string& name) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return v;
}

}  // namespace

void ResendBacklog::Appended(const std::string& dir, const std::string& name, int64_t bytes,
                             int64_t samples) {
  std::lock_guard lock(mu_);
  Tally& t = dirs_[dir].files[name];
  t.bytes += bytes;
  t.samples += samples;
}

void ResendBacklog::Listed(const std::string& dir, const std::vector<std::string>& names,
                           const Measure& measure) {
  std::vector<std::string> unknown;
  {
    std::lock_guard lock(mu_);
    Dir& d = dirs_[dir];
    const std::set<std::string> present(names.begin(), names.end());
    std::erase_if(d.files, [&](const auto& f) { return present.count(f.first) == 0; });
    for (const std::string& n : names) {
      if (d.files.count(n) == 0) unknown.push_back(n);
    }
  }
  if (unknown.empty()) return;
  std::vector<std::pair<std::string, Tally>> measured;
  for (const std::string& n : unknown) {
    Tally t = measure(dir, n);
    // A negative size marks something that is not a regular file, so it never enters the table.
    if (t.bytes >= 0) measured.emplace_back(n, t);
  }
  std::lock_guard lock(mu_);
  Dir& d = dirs_[dir];
  // A store that appended meanwhile noted only its own part; the measure may hold more.
  for (auto& [n, t] : measured) {
    Tally& known = d.files[n];
    // Replaces instead of adding, since the measure covers the whole file: 200 bytes noted and 500
    // measured gives 500, not 700.
    if (t.bytes > known.bytes) known = t;
  }
}

void ResendBacklog::Removed(const std::string& dir, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = dirs_.find(dir);
  if (it != dirs_.end()) it->second.files.erase(name);
}

void ResendBacklog::SetReader(const std::string& dir, std::string state) {
  std::lock_guard lock(mu_);
  dirs_[dir].reader = std::move(state);
}

DirBacklog ResendBacklog::Summary(const std::string& dir) const {
  DirBacklog out;
  out.reader = "not started";
  std::lock_guard lock(mu_);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return out;
  out.reader = it->second.reader;
  for (const auto& [name, t] : it->second.files) {
    ++out.files;
    out.bytes += t.bytes;
    out.samples += t.samples;
    // The map sorts names as text ("10" before "9"), so the oldest is found by comparing numbers.
    if (std::optional<int64_t> time = NameTime(name); time && (!out.oldest || *time < *out.oldest)) {
      out.oldest = time;
    }
  }
  return out;
}

}  // namespace k3::delivery
