#pragma once

// The sink's behaviour knobs: how it answers the calls it receives. Set from the command line
// at start and changed at run time through the control endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/json.h"

namespace k3::sink {

// Which calls the failure knobs apply to.
enum class FailScope { kAll, kTransfer, kHeartbeat };

// Thread-compatible: callers must synchronize.
struct SinkSettings {
  bool fail_all = false;  // answer every call with UNAVAILABLE
  int64_t fail_next = 0;  // answer the next N calls with UNAVAILABLE
  FailScope fail_scope = FailScope::kAll;
  int64_t delay_ms = 0;    // wait this long before answering any call
  int64_t invalid = 0;     // report min(invalid, samples) rejected samples per batch
  int64_t latency = 0;     // the Latency value of transfer answers
  std::string token;       // expected Transfer token; empty accepts every token
  std::string lists_path;  // JSON file with the lists served by HeartBeater
};

// "all", "transfer" or "heartbeat".
std::string_view FailScopeName(FailScope scope);
Result<FailScope> ParseFailScope(std::string_view text);

// A secret as it may be shown: "****" when set, "" when empty.
std::string MaskSecret(const std::string& secret);

// The settings as JSON, token masked.
json::Json SettingsJson(const SinkSettings& s);

// One runtime change request: only the fields present are changed.
// Thread-compatible: callers must synchronize.
struct ControlRequest {
  std::optional<bool> fail_all;
  std::optional<int64_t> fail_next;
  std::optional<FailScope> fail_scope;
  std::optional<int64_t> delay_ms;
  std::optional<int64_t> invalid;
  std::optional<int64_t> latency;
  std::optional<std::string> token;
  std::optional<std::string> lists_path;  // switch to this lists file (and load it)
  bool reload_lists = false;              // load the lists file again
  bool reset_stats = false;               // zero the counters and forget the kept samples
};

// Parses a control body: a JSON object with any of the keys "fail", "failNext", "failScope",
// "delayMs", "invalid", "latency", "token", "listsFile", "reloadLists", "resetStats" (letter
// case ignored). Unknown keys, wrong types and negative counts are errors.
Result<ControlRequest> ParseControlRequest(std::string_view body);

// Applies the setting fields of `req` to `s` (not the lists or stats actions).
void ApplyControlRequest(const ControlRequest& req, SinkSettings* s);

}  // namespace k3::sink
