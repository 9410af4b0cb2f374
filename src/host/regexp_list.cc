/*
 * Decides whether a name passes a list of patterns, fetching each from a cache that is searched
 * under a shared lock and filled under an exclusive one.
 */
#include "host/regexp_list.h"

#include <re2/re2.h>

#include <mutex>

namespace k3::host {

std::shared_ptr<const RE2> PatternCache::Get(const std::string& pattern) {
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
  // Null is stored too, so a bad pattern is not compiled at each check. If another thread added
  // the pattern meanwhile, emplace keeps that entry.
  compiled_.emplace(pattern, re);
  return re;
}

bool CheckRegexpList(PatternCache& cache, std::string_view text,
                     const std::vector<std::string>& patterns, bool whitelist) {
  bool matched = false;
  for (const std::string& pattern : patterns) {
    std::shared_ptr<const RE2> re = cache.Get(pattern);
    if (re && RE2::PartialMatch(text, *re)) {
      matched = true;
      break;
    }
  }
  return whitelist ? matched : !matched;
}

}  // namespace k3::host
