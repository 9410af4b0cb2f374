#include "host/regexp_list.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace k3::host {
namespace {

TEST(RegexpListTest, UnanchoredSearchBadPatternsAndEmptyLists) {
  struct Case {
    const char* text;
    std::vector<std::string> patterns;
    bool whitelist;
    bool want;
  };
  const Case cases[] = {
      {"sda", {"sd"}, true, true},
      {"nvme0n1sd", {"sd"}, true, true},  // matches anywhere, not only at the start
      {"vda", {"sd"}, true, false},
      {"vda", {"sd", "^v"}, true, true},
      {"sda1", {"^sd[a-z]$"}, true, false},
      {"sda", {}, true, false},  // empty whitelist passes nothing
      {"sda", {}, false, true},  // empty blacklist blocks nothing
      {"sda", {"sd"}, false, false},
      {"vda", {"sd"}, false, true},
      {"(sda", {"("}, true, false},  // a pattern that does not compile matches nothing
      {"(sda", {"("}, false, true},
      {"(sda", {"(", "a$"}, true, true},
  };
  // Twice: the second round finds the patterns compiled already.
  PatternCache cache;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(CheckRegexpList(cache, c.text, c.patterns, c.whitelist), c.want)
          << c.text << " whitelist=" << c.whitelist << " patterns=" << c.patterns.size();
    }
  }
}

TEST(RegexpListTest, ListsThatKeepChangingGiveTheSameAnswers) {
  // More distinct patterns than are kept compiled, checked from two threads at once.
  PatternCache cache;
  auto check = [&cache] {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 1500; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(CheckRegexpList(cache, "dev" + n, {"^dev" + n + "$"}, true)) << n;
        ASSERT_FALSE(CheckRegexpList(cache, "dev" + n + "x", {"^dev" + n + "$"}, true)) << n;
      }
    }
  };
  std::thread other(check);
  check();
  other.join();
}

}  // namespace
}  // namespace k3::host
