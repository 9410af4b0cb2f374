#pragma once

// Matches kernel messages against the keyword rules. The rules' patterns are written for a
// backtracking engine (lookaround and back-references allowed), so they run on PCRE2, compiled
// once per rule-list snapshot, with limits that keep a pathological pattern from stalling the
// caller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/monitor_lists.h"

namespace k3::collect {

// Thread-safe: the compiled set is replaced under mu_ and shared read-only afterwards.
//
// Compile options: UTF-8 mode (as the patterns of the rest of the agent), with invalid UTF-8 in
// a message matched byte-wise instead of failing the search; "$" matches only at the very end of
// the message (not before a final line feed) and "\C" is refused, as in RE2 syntax.
//
// Limits per search: kMatchLimit backtracking steps from any one start position, kDepthLimit
// nested backtracking points and kHeapLimitKiB of working memory. A search over a limit ends at
// once and counts as no match for that rule, so "(a+)+$" against a long line of "a"s followed by
// another character is given up after a few milliseconds.
class KeywordMatcher {
 public:
  static constexpr uint32_t kMatchLimit = 200'000;
  static constexpr uint32_t kDepthLimit = 10'000;
  static constexpr uint32_t kHeapLimitKiB = 16 * 1024;

  KeywordMatcher();
  ~KeywordMatcher();
  KeywordMatcher(const KeywordMatcher&) = delete;
  KeywordMatcher& operator=(const KeywordMatcher&) = delete;

  // The `name` of the first rule of `rules` (in list order) whose pattern is found anywhere in
  // `message`, or nothing. A pattern that does not compile (logged once per snapshot) or a
  // search that fails or runs over a limit is no match for that rule. Patterns are compiled when
  // a snapshot is seen for the first time (compared by pointer).
  std::optional<std::string> Match(const std::shared_ptr<const KlogConfList>& rules,
                                   std::string_view message);

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled(const std::shared_ptr<const KlogConfList>& rules);

  std::mutex mu_;
  std::shared_ptr<const Compiled> compiled_;  // guarded by mu_
};

}  // namespace k3::collect
