#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/config_field.h"
#include "core/json.h"

namespace k3::config {
namespace {

using json::Json;

// The value at a key's path, created on the way; a list of objects ("processes[]") gets one
// element, which the path continues into.
Json& At(Json& doc, const std::string& path) {
  Json* at = &doc;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('.', begin);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(begin, end - begin);
    if (segment.ends_with("[]")) {
      Json& list = (*at)[segment.substr(0, segment.size() - 2)];
      if (!list.is_array() || list.empty()) list = Json::array({Json::object()});
      at = &list[0];
    } else {
      at = &(*at)[segment];
    }
    begin = end + 1;
  }
  return *at;
}

// Keys that take one of two texts only, with those texts.
const std::map<std::string, std::pair<std::string, std::string>> kTwoTexts = {
    {"collector.gather", {"command", "native"}},
    {"collector.klogsource", {"kmsg", "file"}},
    {"heartbeat.ring_hash", {"mix64", "crc32"}},
};

// A value of `kind` that differs for each `n` and from the kind's empty value.
Json Sample(const ConfigKey& key, int n) {
  if (auto two = kTwoTexts.find(key.path); two != kTwoTexts.end()) {
    return n % 2 ? two->second.first : two->second.second;
  }
  switch (key.kind) {
    case FieldKind::kText:
    case FieldKind::kSecretText:
      return "t<&>\u00e9" + std::to_string(n);
    case FieldKind::kBool:
      return n % 2 == 1;
    case FieldKind::kInt64:
      return int64_t{1} << 40 | n;
    case FieldKind::kInt32:
      return -n;
    case FieldKind::kDouble:
      return n + 0.25;
    case FieldKind::kTextList:
      return Json::array({"a" + std::to_string(n), ""});
    case FieldKind::kUint32List:
      return Json::array({n, 4294967295u});
    case FieldKind::kSection:
    case FieldKind::kSectionList:
      break;
  }
  return nullptr;
}

bool IsValue(const ConfigKey& key) {
  return key.kind != FieldKind::kSection && key.kind != FieldKind::kSectionList;
}

// A file that sets every key the tables know.
Json EveryKey() {
  Json doc = Json::object();
  int n = 0;
  for (const ConfigKey& key : ConfigKeys()) {
    if (IsValue(key)) At(doc, key.path) = Sample(key, ++n);
  }
  return doc;
}

Json UpperCaseKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(UpperCaseKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string key = it.key();
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out[key] = UpperCaseKeys(it.value());
  }
  return out;
}

std::shared_ptr<AgentConfig> Read(const Json& doc) {
  auto c = ParseConfig(json::Write(doc));
  EXPECT_TRUE(c.ok()) << c.error();
  return c.ok() ? *c : std::make_shared<AgentConfig>();
}

TEST(ConfigTablesTest, EveryKeyIsReadWrittenAndComparedOnItsOwn) {
  const Json doc = EveryKey();
  const auto record = Read(doc);
  // Write -> read -> equal, and the written file is the one read.
  EXPECT_EQ(ConfigToJson(*record, false), doc);
  EXPECT_TRUE(*Read(ConfigToJson(*record, false)) == *record);
  // Keys are found without regard to letter case.
  EXPECT_TRUE(*Read(UpperCaseKeys(doc)) == *record);

  // Each key changed alone changes that key alone in the written file (no two keys share a
  // field) and makes the record compare unequal (equality sees every key).
  int n = 1000;
  for (const ConfigKey& key : ConfigKeys()) {
    if (!IsValue(key)) continue;
    SCOPED_TRACE(key.path);
    Json changed = doc;
    Json& value = At(changed, key.path);
    if (key.kind == FieldKind::kBool) {
      value = !value.get<bool>();
    } else if (auto two = kTwoTexts.find(key.path); two != kTwoTexts.end()) {
      value = value == two->second.first ? two->second.second : two->second.first;
    } else {
      value = Sample(key, ++n);
    }
    const auto other = Read(changed);
    EXPECT_EQ(ConfigToJson(*other, false), changed);
    EXPECT_FALSE(*other == *record);
  }
}

TEST(ConfigTablesTest, OnlySecretKeysAreMasked) {
  const Json doc = EveryKey();
  const Json masked = ConfigToJson(*Read(doc), /*mask_secrets=*/true);
  Json expected = doc;
  for (const ConfigKey& key : ConfigKeys()) {
    if (key.kind == FieldKind::kSecretText) At(expected, key.path) = "****";
  }
  EXPECT_EQ(masked, expected);
  EXPECT_EQ(At(expected, "transfer.token"), "****");
}

}  // namespace
}  // namespace k3::config
