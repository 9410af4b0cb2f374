/*
 * Covers the JSON layer the configuration is built on: writing, key lookup, strict conversion to
 * C++ types, parsing with bounds, and the turn that big documents take. Most tests feed short
 * texts to Parse or CheckLimits and compare exact results or messages. The conversions take a name
 * for use in their error message. The last test is the one with a second thread, and it depends on
 * the scope in which the turns are held.
 */
#include "core/json.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace k3::json {
namespace {

TEST(JsonWriteTest, SortsKeysEscapesHtmlAndHasNoLineEnd) {
  auto v = Parse(R"({"b":"<a&b>","a":[1,2.5,true,null],"C":{"z":1,"y":"\u2028"}})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(Write(*v),
            R"({"C":{"y":"\u2028","z":1},"a":[1,2.5,true,null],"b":"\u003ca\u0026b\u003e"})");
}

TEST(JsonWriteTest, DoublesAreShortestRoundTrip) {
  // The rows sit on both sides of the switch to exponent form: 1e20 is written in full and 1e21 is
  // not, 0.000001 is written in full and 1e-7 is not. A whole number such as 100.0 loses its
  // fraction.
  struct Case {
    double in;
    const char* out;
  } cases[] = {{100.0, "100"},   {0.1, "0.1"},        {1e23, "1e+23"},   {1e21, "1e+21"},
               {1e20, "100000000000000000000"},        {1e-7, "1e-7"},    {0.000001, "0.000001"},
               {-2.5, "-2.5"},   {123456789.125, "123456789.125"}, {5e-324, "5e-324"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDouble(c.in), c.out);
    // Exact equality is intended: the text has to give back the very same double.
    EXPECT_EQ(std::strtod(FormatDouble(c.in).c_str(), nullptr), c.in);
  }
  // JSON has no form for NaN, so null is written in its place.
  EXPECT_EQ(Write(Json(std::nan(""))), "null");
}

TEST(JsonWriteTest, ControlCharactersAndInvalidUtf8) {
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and
  // "b" is one.
  std::string s = "a\x01\t\"\\\xff" "b";
  // The lone byte 0xFF is not valid UTF-8 and becomes EF BF BD, the replacement character U+FFFD,
  // so writing does not fail on it.
  EXPECT_EQ(Write(Json(s)), "\"a\\u0001\\t\\\"\\\\\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(Write(Json("中文")), "\"中文\"");
}

TEST(JsonFindKeyTest, ExactMatchWinsOverCaseInsensitive) {
  auto v = Parse(R"({"IP":"upper","ip":"exact","Zk":"z"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(FindKey(*v, "ip")->get<std::string>(), "exact");
  EXPECT_EQ(FindKey(*v, "IP")->get<std::string>(), "upper");
  EXPECT_EQ(FindKey(*v, "zk")->get<std::string>(), "z");
  EXPECT_EQ(FindKey(*v, "ZK")->get<std::string>(), "z");
  EXPECT_EQ(FindKey(*v, "missing"), nullptr);
  // A value that is not an object gives a null pointer, the same as a missing key.
  EXPECT_EQ(FindKey(Json::array(), "ip"), nullptr);
}

TEST(JsonStrictTest, IntegersRejectFractionsTextAndOverflow) {
  EXPECT_EQ(*AsInt64(Json::parse("42"), "x"), 42);
  EXPECT_EQ(*AsInt64(Json::parse("-9223372036854775808"), "x"), INT64_MIN);
  EXPECT_FALSE(AsInt64(Json::parse("1.5"), "x").ok());
  // 1.0 and 1e3 are whole in value but are still refused: what counts is that the number is
  // written as an integer.
  EXPECT_FALSE(AsInt64(Json::parse("1.0"), "x").ok());
  EXPECT_FALSE(AsInt64(Json::parse("1e3"), "x").ok());
  EXPECT_FALSE(AsInt64(Json::parse("\"42\""), "x").ok());
  // This is 2^63, one above INT64_MAX; it would fit an unsigned 64-bit integer but must not wrap
  // to a negative one. The next value exceeds even the unsigned range.
  EXPECT_FALSE(AsInt64(Json::parse("9223372036854775808"), "x").ok());
  EXPECT_FALSE(AsInt64(Json::parse("99999999999999999999"), "x").ok());
  EXPECT_FALSE(AsInt32(Json::parse("2147483648"), "x").ok());
  EXPECT_EQ(*AsInt32(Json::parse("-2147483648"), "x"), INT32_MIN);
  EXPECT_FALSE(AsUint32(Json::parse("-1"), "x").ok());
  EXPECT_FALSE(AsBool(Json::parse("1"), "x").ok());
  EXPECT_FALSE(AsString(Json::parse("1"), "x").ok());
  EXPECT_FALSE(AsStringList(Json::parse("\"a\""), "x").ok());
  EXPECT_FALSE(AsStringList(Json::parse("[1]"), "x").ok());
  // Null is accepted as an empty list, while a single text or a list holding a number is an error.
  EXPECT_TRUE(AsStringList(Json(nullptr), "x")->empty());
  auto err = AsInt64(Json::parse("\"7\""), "size");
  EXPECT_NE(err.error().find("size"), std::string::npos) << err.error();
}

TEST(JsonParseTest, MalformedAndTrailingDataFail) {
  // The last entry is a quoted byte 0xFF: Parse refuses invalid UTF-8, whereas Write replaces it.
  for (const char* bad : {"", "{", "{\"a\":1", "{\"a\":1} x", "{'a':1}", "\"\xff\""}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
  EXPECT_TRUE(Parse(" {\"a\":1} \n").ok());
}

TEST(JsonParseTest, NestingAndValueCountAreBoundedBeforeAnyTreeIsBuilt) {
  const std::string at_limit = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(Parse(at_limit).ok());
  auto deep = Parse(std::string(65, '[') + std::string(65, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "JSON nested deeper than 64 levels");
  // An unclosed nesting of any length stops at the bound, without growing with the input.
  auto endless = Parse(std::string(32 << 20, '['));
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), "JSON nested deeper than 64 levels");
  std::string objects;
  // Objects count towards depth like arrays. The text is never closed, yet the depth is what gets
  // reported.
  for (int i = 0; i < 100; ++i) objects += "{\"a\":";
  EXPECT_EQ(CheckLimits(objects, Limits{}).error(), "JSON nested deeper than 64 levels");

  // Many tiny values: "[[],[],...]" counts every element.
  std::string many = "[[]";
  // The outer list plus 1 + 20 inner ones makes 22 values, so a bound of 22 passes and 21 fails.
  for (int i = 0; i < 20; ++i) many += ",[]";
  many += "]";
  EXPECT_TRUE(Parse(many, Limits{64, 22}).ok());
  auto over = Parse(many, Limits{64, 21});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "JSON holds more than 21 values");

  // Only the first value is looked at when asked; what follows may be anything.
  EXPECT_TRUE(CheckLimits("[1] [[[[[[", Limits{2, 10}, /*first_value_only=*/true).ok());
  EXPECT_FALSE(CheckLimits("[[[1]]]", Limits{2, 10}, /*first_value_only=*/true).ok());
  // Syntax errors are the parser's to report.
  EXPECT_TRUE(CheckLimits("{'a':1}", Limits{}).ok());
  EXPECT_FALSE(Parse("{'a':1}").ok());
}

TEST(DocumentTurnTest, BigDocumentsOneAtATimeNestedTurnsFree) {
  std::atomic<bool> second_in{false};
  // Declared outside the block so that it can be joined after the turns are released; joining
  // inside would wait forever.
  std::thread other;
  {
    DocumentTurn big(kBigDocumentValues + 1);
    // Parse takes its own turn: on this thread that must not wait for the one held above.
    EXPECT_TRUE(Parse("[1]").ok());
    DocumentTurn nested(kBigDocumentValues + 1);
    other = std::thread([&] {
      DocumentTurn small(kBigDocumentValues);  // small ones never wait
      EXPECT_TRUE(small.held());
      // With wait set to false a taken turn is reported through held() instead of blocking.
      EXPECT_FALSE(DocumentTurn(kBigDocumentValues + 1, /*wait=*/false).held());
      // Blocks until the main thread leaves its block and gives up its turn.
      DocumentTurn wait(kBigDocumentValues + 1);
      second_in = true;
    });
    // Gives the thread time to reach the blocking line. A slow start cannot fail the test, since
    // the flag stays false until the turn is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_in.load());
  }
  other.join();
  EXPECT_TRUE(second_in.load());
}

}  // namespace
}  // namespace k3::json
