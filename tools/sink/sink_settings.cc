/*
 * Turns a JSON control body into a ControlRequest and applies it to the settings, and renders
 * settings back to JSON. Parsing and applying are separate steps: ParseControlRequest touches no
 * settings, so a body with one bad key changes nothing, and the caller can load files between the
 * two. Optional fields keep "absent" apart from zero, false or empty.
 */
#include "sink/sink_settings.h"

#include <fmt/format.h>

namespace k3::sink {
namespace {

using json::EqualFold;

// Zero is allowed, since it is how a count or delay is switched off again. The key is passed along
// so that the error names the offending field.
Result<int64_t> NonNegative(const json::Json& v, std::string_view key) {
  auto n = json::AsInt64(v, key);
  if (!n.ok()) return Error{n.error()};
  if (*n < 0) return Error{fmt::format("{} must not be negative", key)};
  return *n;
}

}  // namespace

// kAll leaves the switch and shares the final return, so a value outside the enum also yields
// "all".
std::string_view FailScopeName(FailScope scope) {
  switch (scope) {
    case FailScope::kTransfer:
      return "transfer";
    case FailScope::kHeartbeat:
      return "heartbeat";
    case FailScope::kAll:
      break;
  }
  return "all";
}

// Unlike the control keys, the scope names must match in letter case. Empty text means all calls.
Result<FailScope> ParseFailScope(std::string_view text) {
  if (text == "all" || text.empty()) return FailScope::kAll;
  if (text == "transfer") return FailScope::kTransfer;
  if (text == "heartbeat") return FailScope::kHeartbeat;
  return Error{fmt::format("unknown fail scope \"{}\" (all, transfer or heartbeat)", text)};
}

// The mask has a fixed length, so it does not reveal how long the secret is.
std::string MaskSecret(const std::string& secret) { return secret.empty() ? "" : "****"; }

json::Json SettingsJson(const SinkSettings& s) {
  return json::Json{{"fail", s.fail_all},
                    {"failNext", s.fail_next},
                    {"failScope", std::string(FailScopeName(s.fail_scope))},
                    {"delayMs", s.delay_ms},
                    {"invalid", s.invalid},
                    {"latency", s.latency},
                    {"token", MaskSecret(s.token)},
                    {"listsFile", s.lists_path}};
}

// Returns at the first error, dropping the fields read so far. An empty object is valid and yields
// a request that changes nothing. Because keys ignore case, "delayMs" and "DELAYMS" in one body
// both match, and the one visited last wins.
Result<ControlRequest> ParseControlRequest(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return Error{doc.error()};
  if (!doc->is_object()) return Error{"control body must be a JSON object"};
  ControlRequest req;
  for (const auto& [key, v] : doc->items()) {
    if (EqualFold(key, "fail")) {
      auto b = json::AsBool(v, "fail");
      if (!b.ok()) return Error{b.error()};
      req.fail_all = *b;
    } else if (EqualFold(key, "failNext")) {
      auto n = NonNegative(v, "failNext");
      if (!n.ok()) return Error{n.error()};
      req.fail_next = *n;
    } else if (EqualFold(key, "failScope")) {
      auto t = json::AsString(v, "failScope");
      if (!t.ok()) return Error{t.error()};
      auto scope = ParseFailScope(*t);
      if (!scope.ok()) return Error{scope.error()};
      req.fail_scope = *scope;
    } else if (EqualFold(key, "delayMs")) {
      auto n = NonNegative(v, "delayMs");
      if (!n.ok()) return Error{n.error()};
      req.delay_ms = *n;
    } else if (EqualFold(key, "invalid")) {
      auto n = NonNegative(v, "invalid");
      if (!n.ok()) return Error{n.error()};
      req.invalid = *n;
    } else if (EqualFold(key, "latency")) {
      // Latency is only echoed in answers, so negative values are accepted here, unlike the counts
      // and the delay.
      auto n = json::AsInt64(v, "latency");
      if (!n.ok()) return Error{n.error()};
      req.latency = *n;
    } else if (EqualFold(key, "token")) {
      auto t = json::AsString(v, "token");
      if (!t.ok()) return Error{t.error()};
      req.token = *t;
    } else if (EqualFold(key, "listsFile")) {
      auto t = json::AsString(v, "listsFile");
      if (!t.ok()) return Error{t.error()};
      req.lists_path = *t;
    } else if (EqualFold(key, "reloadLists")) {
      auto b = json::AsBool(v, "reloadLists");
      if (!b.ok()) return Error{b.error()};
      req.reload_lists = *b;
    } else if (EqualFold(key, "resetStats")) {
      auto b = json::AsBool(v, "resetStats");
      if (!b.ok()) return Error{b.error()};
      req.reset_stats = *b;
    } else {
      return Error{fmt::format("unknown control key \"{}\"", key)};
    }
  }
  return req;
}

// Tests presence, not value: failNext 0 cancels pending failures, and an empty token turns the
// token check off. The caller must hold whatever lock guards `s`.
void ApplyControlRequest(const ControlRequest& req, SinkSettings* s) {
  if (req.fail_all) s->fail_all = *req.fail_all;
  if (req.fail_next) s->fail_next = *req.fail_next;
  if (req.fail_scope) s->fail_scope = *req.fail_scope;
  if (req.delay_ms) s->delay_ms = *req.delay_ms;
  if (req.invalid) s->invalid = *req.invalid;
  if (req.latency) s->latency = *req.latency;
  if (req.token) s->token = *req.token;
  if (req.lists_path) s->lists_path = *req.lists_path;
}

}  // namespace k3::sink
