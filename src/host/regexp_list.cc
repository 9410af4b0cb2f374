#include "host/regexp_list.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace k3::host {
namespace {

// Compiled patterns by their text, one cache for the process (Patterns()): it holds only the
// compiled form of each pattern text, the same for every agent that asks, never an agent's state.
// Thread-safe. The lists are checked for every device and mount of every pass, and compiling is
// what costs; keyed by the text, a changed list simply brings new keys.
class PatternCache {
 public:
  // Bound on the kept patterns: a configuration that keeps changing its lists cannot make the
  // cache grow without end (it starts afresh when full).
  static constexpr size_t kMaxPatterns = 1024;

  // The compiled pattern; nothing when it does not compile.
  std::shared_ptr<const RE2> Get(const std::string& pattern) {
    {
      std::shared_lock lock(mu_);
      if (auto it = compiled_.find(pattern); it != compiled_.end()) return it->second;
    }
    RE2::Options options;
    options.set_log_errors(false);  // a bad pattern is a configuration matter, not log noise
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) re = nullptr;
    std::unique_lock lock(mu_);
    if (compiled_.size() >= kMaxPatterns) compiled_.clear();
    compiled_.emplace(pattern, re);
    return re;
  }

 private:
  std::shared_mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, std::shared_ptr<const RE2>> compiled_;
};

// Process-wide on purpose: it holds no state of any agent, only the compiled form of each
// pattern text, which is the same for whoever asks; two agents in one process that share it
// get exactly the answers they would get from caches of their own. Used until the process ends.
PatternCache& Patterns() {
  static PatternCache* cache = new PatternCache();
  return *cache;
}

bool AnyMatches(std::string_view text, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    std::shared_ptr<const RE2> re = Patterns().Get(pattern);
    if (re && RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns,
                     bool whitelist) {
  const bool matched = AnyMatches(text, patterns);
  return whitelist ? matched : !matched;
}

}  // namespace k3::host
