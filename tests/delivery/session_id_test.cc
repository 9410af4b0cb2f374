#include "delivery/session_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace k3::delivery {
namespace {

TEST(SessionIdTest, IsACanonicalLowerCaseVersion4UuidAndNewEachTime) {
  // Version nibble 4, RFC 4122 variant (8, 9, a or b).
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewSessionId();
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(std::regex_match(id, canonical)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace k3::delivery
