#pragma once

// Device, mount and filesystem lists in the configuration are lists of regular expressions;
// this is the one place that decides whether a name passes such a list.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace k3::host {

// Compiled patterns by their text. Thread-safe: compiled_ is guarded by mu_. It holds only the
// compiled form of each pattern text, never a collector's state. The lists are checked for
// every device and mount of every pass, and compiling is what costs; keyed by the text, a
// changed list simply brings new keys. The start sequence builds the agent's cache and hands it
// to the disk and mount collectors; tests build their own.
class PatternCache {
 public:
  // Bound on the kept patterns: a configuration that keeps changing its lists cannot make the
  // cache grow without end (it starts afresh when full).
  static constexpr size_t kMaxPatterns = 1024;

  PatternCache() = default;
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // The compiled pattern; nothing when it does not compile.
  std::shared_ptr<const re2::RE2> Get(const std::string& pattern);

 private:
  std::shared_mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled_;
};

// With `whitelist` true: whether at least one pattern matches `text`; with `whitelist` false:
// whether no pattern matches it. Patterns use RE2 syntax and may match anywhere in the text
// (unanchored search); compiled patterns are kept in `cache` by their text, so a configuration
// reload takes effect at once. A pattern that does not compile matches nothing. An empty list
// therefore gives false as a whitelist and true as a blacklist. Thread-safe.
bool CheckRegexpList(PatternCache& cache, std::string_view text,
                     const std::vector<std::string>& patterns, bool whitelist);

}  // namespace k3::host
