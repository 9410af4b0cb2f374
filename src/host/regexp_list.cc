#include "host/regexp_list.h"

#include <re2/re2.h>

namespace k3::collect {
namespace {

bool AnyMatches(std::string_view text, const std::vector<std::string>& patterns) {
  RE2::Options options;
  options.set_log_errors(false);  // a bad pattern is a configuration matter, not log noise
  for (const std::string& pattern : patterns) {
    RE2 re(pattern, options);
    if (re.ok() && RE2::PartialMatch(text, re)) return true;
  }
  return false;
}

}  // namespace

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns,
                     bool whitelist) {
  const bool matched = AnyMatches(text, patterns);
  return whitelist ? matched : !matched;
}

}  // namespace k3::collect
