/*
 * Calls NewSessionId a hundred times and checks each result against a hand-written UUID matcher,
 * gathering the ids in a set so that a repeated one would leave the set smaller than the number of
 * calls.
 */
#include "delivery/session_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace k3::delivery {
namespace {

// Canonical lower-case version-4 UUID text: 8-4-4-4-12 hexadecimal digits, version nibble 4,
// variant 8, 9, a or b.
bool IsSessionId(const std::string& s) {
  // The length is checked first, as indexes 14 and 19 are read below.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen ? c != '-' : !hex) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(SessionIdTest, IsACanonicalLowerCaseVersion4UuidAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewSessionId();
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(IsSessionId(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace k3::delivery
