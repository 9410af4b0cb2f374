#pragma once

// Matches kernel messages against the keyword rules. The rules' patterns are written for a
// backtracking engine (lookaround and back-references allowed), so they run on PCRE2, compiled
// once per rule-list snapshot (and JIT-compiled where the platform allows).
//
// Rules come from the heartbeat service or the configuration, and any local user can put a line
// into the system log through syslog, so every search is bounded in work and in time:
//   - only the first kMaxMessageBytes bytes of a message are searched (kernel messages are much
//     shorter; the cut is made at a character boundary);
//   - from any one start position at most kMatchLimit backtracking steps (kDepthLimit nested
//     backtracking points and kHeapLimitKiB of working memory for the interpreter, a JIT stack
//     of at most kJitStackMaxBytes for compiled code);
//   - per rule and message at most kCpuBudget of CPU time, checked at every start position the
//     search tries (a call-out placed at the front of each pattern, after its start-of-pattern
//     settings such as "(*UTF)").
// A search over a bound ends at once and counts as no match for that rule; the later rules are
// still tried. The first such search of a rule in a period is logged; NewPeriod starts the next
// period (the KernelLog collector calls it at every collection).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collect/monitor_lists.h"

namespace k3::collect {

// Thread-safe: the compiled set is replaced under mu_ and shared read-only afterwards; each
// thread searches with match tools of its own; logged_ is guarded by mu_.
//
// Compile options: UTF-8 mode (as the patterns of the rest of the agent), with invalid UTF-8 in
// a message matched byte-wise instead of failing the search; "$" matches only at the very end of
// the message (not before a final line feed) and "\C" is refused, as in RE2 syntax.
class KeywordMatcher {
 public:
  static constexpr size_t kMaxMessageBytes = 4096;
  static constexpr uint32_t kMatchLimit = 10'000;
  static constexpr uint32_t kDepthLimit = 5'000;
  static constexpr uint32_t kHeapLimitKiB = 4 * 1024;
  static constexpr size_t kJitStackMaxBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds kCpuBudget{10};

  KeywordMatcher();
  ~KeywordMatcher();
  KeywordMatcher(const KeywordMatcher&) = delete;
  KeywordMatcher& operator=(const KeywordMatcher&) = delete;

  // The `name` of the first rule of `rules` (in list order) whose pattern is found anywhere in
  // `message` (its first kMaxMessageBytes bytes), or nothing. A pattern that does not compile
  // (logged once per snapshot) or a search that fails or runs over a bound is no match for that
  // rule. Patterns are compiled when a snapshot is seen for the first time (compared by
  // pointer).
  std::optional<std::string> Match(const std::shared_ptr<const KlogConfList>& rules,
                                   std::string_view message);

  // Starts a new period: a rule whose search runs over a bound is logged again.
  void NewPeriod();

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled(const std::shared_ptr<const KlogConfList>& rules);
  // Logs that `rule`'s search was given up for `why`, unless it was logged this period.
  void logGivenUp(const std::string& rule, const std::string& why);

  std::mutex mu_;
  std::shared_ptr<const Compiled> compiled_;  // guarded by mu_
  std::unordered_set<std::string> logged_;    // guarded by mu_; rules logged this period
};

// The end of the start-of-pattern settings ("(*UTF)", "(*LIMIT_MATCH=100)", ...) at the front of
// `pattern`: they must stay first, so the call-out that checks the CPU budget goes after them.
size_t PatternSettingsEnd(std::string_view pattern);

}  // namespace k3::collect
