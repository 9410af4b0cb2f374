#include "collect/klog/klog_match.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "log/logger.h"

namespace k3::collect {
namespace {

constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

std::string PcreError(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

// Immutable once built; compiled PCRE2 code and the match context are read-only during
// searches, so one set serves any number of searches at a time.
struct KeywordMatcher::Compiled {
  std::shared_ptr<const KlogConfList> rules;
  std::vector<std::unique_ptr<pcre2_code, CodeFree>> codes;  // null where compiling failed
  std::unique_ptr<pcre2_match_context, MatchContextFree> context;
};

KeywordMatcher::KeywordMatcher() = default;
KeywordMatcher::~KeywordMatcher() = default;

std::shared_ptr<const KeywordMatcher::Compiled> KeywordMatcher::compiled(
    const std::shared_ptr<const KlogConfList>& rules) {
  std::lock_guard lock(mu_);
  if (compiled_ && compiled_->rules == rules) return compiled_;
  auto set = std::make_shared<Compiled>();
  set->rules = rules;
  set->context.reset(pcre2_match_context_create(nullptr));
  if (set->context) {
    pcre2_set_match_limit(set->context.get(), kMatchLimit);
    pcre2_set_depth_limit(set->context.get(), kDepthLimit);
    pcre2_set_heap_limit(set->context.get(), kHeapLimitKiB);
  }
  for (const KlogConf& rule : *rules) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.name.data()),
                                     rule.name.size(), kCompileOptions, &err, &offset, nullptr);
    if (code == nullptr) {
      log::WARNF("[sys][errorKeywordMatch] pattern {} does not compile at offset {}: {}", rule.name,
                 offset, PcreError(err));
    }
    set->codes.emplace_back(code);
  }
  compiled_ = std::move(set);
  return compiled_;
}

std::optional<std::string> KeywordMatcher::Match(const std::shared_ptr<const KlogConfList>& rules,
                                                 std::string_view message) {
  if (!rules || rules->empty()) return std::nullopt;
  const std::shared_ptr<const Compiled> set = compiled(rules);
  // Without a context the searches would run without limits: better none at all.
  if (!set->context) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(1, nullptr));
  if (!data) return std::nullopt;
  for (size_t i = 0; i < set->codes.size(); ++i) {
    if (!set->codes[i]) continue;
    const int rc = pcre2_match(set->codes[i].get(), reinterpret_cast<PCRE2_SPTR>(message.data()),
                               message.size(), 0, 0, data.get(), set->context.get());
    if (rc >= 0) return (*rules)[i].name;
  }
  return std::nullopt;
}

}  // namespace k3::collect
