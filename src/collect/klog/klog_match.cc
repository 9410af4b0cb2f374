#include "collect/klog/klog_match.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "log/logger.h"

namespace k3::collect {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
// Placed at the front of every pattern: the search passes it at each start position it tries.
constexpr std::string_view kBudgetCallout = "(?C255)";

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

std::string PcreError(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

std::chrono::nanoseconds ThreadCpuTime() {
  struct timespec ts {};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The CPU budget of one rule's search. Reading the thread's CPU clock is a system call, so the
// call-out looks at the (cheap) monotonic clock and reads the CPU clock only once the wall time
// could hold a used-up budget; a thread that was not running meanwhile is given the rest.
struct Budget {
  std::chrono::nanoseconds cpu_start{0};  // the thread's CPU time when the search began
  SteadyClock::time_point next_check;     // no CPU reading needed before this
  bool used_up = false;
};

int CheckBudget(pcre2_callout_block*, void* data) {
  Budget& b = *static_cast<Budget*>(data);
  const SteadyClock::time_point now = SteadyClock::now();
  if (now < b.next_check) return 0;
  const std::chrono::nanoseconds used = ThreadCpuTime() - b.cpu_start;
  if (used >= KeywordMatcher::kCpuBudget) {
    b.used_up = true;
    return PCRE2_ERROR_CALLOUT;
  }
  b.next_check = now + (KeywordMatcher::kCpuBudget - used);
  return 0;
}

// One thread's match context (limits, JIT stack, call-out), JIT stack and match data; none of
// them may be used by two searches at a time.
class MatchTools {
 public:
  MatchTools() {
    context_ = pcre2_match_context_create(nullptr);
    stack_ = pcre2_jit_stack_create(32 * 1024, KeywordMatcher::kJitStackMaxBytes, nullptr);
    data_ = pcre2_match_data_create(1, nullptr);
    if (context_ == nullptr) return;
    pcre2_set_match_limit(context_, KeywordMatcher::kMatchLimit);
    pcre2_set_depth_limit(context_, KeywordMatcher::kDepthLimit);
    pcre2_set_heap_limit(context_, KeywordMatcher::kHeapLimitKiB);
    // Without a stack of its own, compiled code uses 32 KiB of the machine stack.
    if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~MatchTools() {
    pcre2_match_data_free(data_);
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
  }
  MatchTools(const MatchTools&) = delete;
  MatchTools& operator=(const MatchTools&) = delete;

  // Without a context the searches would run without limits: better none at all.
  bool ok() const { return context_ != nullptr && data_ != nullptr; }
  int Search(const pcre2_code* code, std::string_view subject, Budget& budget) {
    pcre2_set_callout(context_, &CheckBudget, &budget);
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                       data_, context_);
  }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

MatchTools& ThreadMatchTools() {
  thread_local MatchTools tools;
  return tools;
}

// The first kMaxMessageBytes bytes of `message`, not ending inside a UTF-8 sequence.
std::string_view SearchedPart(std::string_view message) {
  if (message.size() <= KeywordMatcher::kMaxMessageBytes) return message;
  size_t n = KeywordMatcher::kMaxMessageBytes;
  // Back over at most three continuation bytes: a longer run is not UTF-8 anyway.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80; ++i) --n;
  return message.substr(0, n);
}

pcre2_code* Compile(std::string_view pattern, int* err, PCRE2_SIZE* offset) {
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                       kCompileOptions, err, offset, nullptr);
}

}  // namespace

size_t PatternSettingsEnd(std::string_view pattern) {
  static constexpr std::string_view kSettings[] = {
      "LIMIT_DEPTH=", "LIMIT_HEAP=",   "LIMIT_MATCH=",     "LIMIT_RECURSION=", "NOTEMPTY",
      "NOTEMPTY_ATSTART", "NO_AUTO_POSSESS", "NO_DOTSTAR_ANCHOR", "NO_JIT", "NO_START_OPT",
      "UTF",          "UCP",           "CR",               "LF",               "CRLF",
      "ANYCRLF",      "ANY",           "NUL",              "BSR_ANYCRLF",      "BSR_UNICODE"};
  auto is_setting = [](std::string_view item) {
    for (std::string_view s : kSettings) {
      if (s.back() != '=') {
        if (item == s) return true;
        continue;
      }
      if (!item.starts_with(s) || item.size() == s.size()) continue;
      const std::string_view digits = item.substr(s.size());
      if (std::all_of(digits.begin(), digits.end(),
                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return true;
      }
    }
    return false;
  };
  size_t at = 0;
  while (pattern.substr(at).starts_with("(*")) {
    const size_t close = pattern.find(')', at);
    if (close == std::string_view::npos || !is_setting(pattern.substr(at + 2, close - at - 2))) {
      break;
    }
    at = close + 1;
  }
  return at;
}

// Immutable once built; compiled code is read-only during searches, so one set serves any
// number of searches at a time.
struct KeywordMatcher::Compiled {
  std::shared_ptr<const KlogConfList> rules;
  std::vector<std::unique_ptr<pcre2_code, CodeFree>> codes;  // null where compiling failed
};

KeywordMatcher::KeywordMatcher() = default;
KeywordMatcher::~KeywordMatcher() = default;

std::shared_ptr<const KeywordMatcher::Compiled> KeywordMatcher::compiled(
    const std::shared_ptr<const KlogConfList>& rules) {
  {
    std::lock_guard lock(mu_);
    if (compiled_ && compiled_->rules == rules) return compiled_;
  }
  // Compiled outside the lock: a long list must not hold up NewPeriod or a log of its own.
  auto set = std::make_shared<Compiled>();
  set->rules = rules;
  for (const KlogConf& rule : *rules) {
    const std::string_view name = rule.name;
    const size_t settings = PatternSettingsEnd(name);
    const std::string guarded = std::string(name.substr(0, settings)) +
                                std::string(kBudgetCallout) + std::string(name.substr(settings));
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = Compile(guarded, &err, &offset);
    if (code == nullptr) {
      // Reported (and, should the call-out be what it cannot take, run) as written.
      code = Compile(name, &err, &offset);
      if (code == nullptr) {
        log::WARNF("[sys][errorKeywordMatch] pattern {} does not compile at offset {}: {}",
                   rule.name, offset, PcreError(err));
      } else {
        log::WARNF("[sys][errorKeywordMatch] pattern {} runs without its CPU budget", rule.name);
      }
    }
    // Where the platform has no JIT the interpreter runs it, with the same bounds.
    if (code != nullptr) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    set->codes.emplace_back(code);
  }
  std::lock_guard lock(mu_);
  if (!compiled_ || compiled_->rules != rules) compiled_ = std::move(set);
  return compiled_;
}

void KeywordMatcher::NewPeriod() {
  std::lock_guard lock(mu_);
  logged_.clear();
}

void KeywordMatcher::logGivenUp(const std::string& rule, const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (!logged_.insert(rule).second) return;
  }
  log::WARNF(
      "[sys][errorKeywordMatch] pattern {} given up on a message: {} (logged once per "
      "collection period)",
      rule, why);
}

std::optional<std::string> KeywordMatcher::Match(const std::shared_ptr<const KlogConfList>& rules,
                                                 std::string_view message) {
  if (!rules || rules->empty()) return std::nullopt;
  const std::shared_ptr<const Compiled> set = compiled(rules);
  MatchTools& tools = ThreadMatchTools();
  if (!tools.ok()) return std::nullopt;
  const std::string_view subject = SearchedPart(message);
  // The CPU clock is read once per message, and again before a rule when the ones before it
  // took over a millisecond of wall time (the thread may have waited for a processor meanwhile).
  // In between, a rule's share is taken to start where the wall time says the ones before it
  // ended: the wall time runs at least as fast as the thread's CPU time, so a rule's use is
  // never over-counted, and under-counted by less than a millisecond.
  SteadyClock::time_point synced_wall = SteadyClock::now();
  std::chrono::nanoseconds synced_cpu = ThreadCpuTime();
  for (size_t i = 0; i < set->codes.size(); ++i) {
    if (!set->codes[i]) continue;
    SteadyClock::time_point now = SteadyClock::now();
    if (now - synced_wall > std::chrono::milliseconds(1)) {
      synced_cpu = ThreadCpuTime();
      synced_wall = now = SteadyClock::now();
    }
    Budget budget;
    budget.cpu_start = synced_cpu + (now - synced_wall);
    budget.next_check = now + kCpuBudget;
    const int rc = tools.Search(set->codes[i].get(), subject, budget);
    if (rc >= 0) return (*rules)[i].name;
    if (rc == PCRE2_ERROR_NOMATCH) continue;
    logGivenUp((*rules)[i].name, budget.used_up ? fmt::format("more than {} ms of CPU time",
                                                             kCpuBudget.count())
                                                : PcreError(rc));
  }
  return std::nullopt;
}

}  // namespace k3::collect
