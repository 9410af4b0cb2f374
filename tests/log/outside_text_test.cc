#include "log/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace k3::log {
namespace {

TEST(ExcerptTest, EscapesControlsAndCutsWithTheWholeLength) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", 512, "plain text"},
      {"a\nb\rc\td\\e", 512, "a\\nb\\rc\\td\\\\e"},
      {std::string("\x1b[31m\x00\x7f", 7), 512, "\\x1b[31m\\x00\\x7f"},
      {"abcdef", 4, "abcd...(6 bytes)"},
      // A cut never splits a UTF-8 sequence ("é" is two bytes).
      {"ab\xc3\xa9z", 3, "ab...(5 bytes)"},
      {"\xc3\xa9", 512, "\xc3\xa9"},
      {"", 512, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Excerpt(c.in, c.max), c.out) << c.in;
  // Shorten only cuts: escaped text (a JSON rendering) keeps its escapes as they are.
  EXPECT_EQ(Shorten("{\"a\":\"x\\ny\"}", 512), "{\"a\":\"x\\ny\"}");
  EXPECT_EQ(Shorten("ab\xc3\xa9z", 3), "ab...(5 bytes)");
}

}  // namespace
}  // namespace k3::log
