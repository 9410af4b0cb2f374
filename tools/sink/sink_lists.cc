/*
 * Turns the JSON lists file into the two protobuf messages of SinkLists. LoadSinkLists reads the
 * whole file and adds the path to any parse error; ParseSinkLists checks the top-level keys and
 * then converts the same document twice, once per message.
 */
#include "sink/sink_lists.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/rpc_json.h"

namespace k3::sink {
namespace {

bool IsListKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"klogconfs", "monitoritems", "monitorprocesses",
                                               "monitorports"};
  // Folds ASCII letters only, so the entries of kKeys must be written in lower case to match.
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view k : kKeys) {
    if (lower == k) return true;
  }
  return false;
}

}  // namespace

Result<SinkLists> ParseSinkLists(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return Error{doc.error()};
  if (!doc->is_object()) return Error{"lists must be a JSON object"};
  // Each conversion below is handed the other message's keys too, so unknown names are refused
  // here, against the keys of both.
  for (const auto& [key, v] : doc->items()) {
    if (!IsListKey(key)) return Error{fmt::format("unknown lists key \"{}\"", key)};
  }
  SinkLists lists;
  if (Status s = rpcjson::JsonToMessage(*doc, &lists.klog); !s.ok()) return Error{s.error()};
  if (Status s = rpcjson::JsonToMessage(*doc, &lists.monitor); !s.ok()) return Error{s.error()};
  return lists;
}

Result<SinkLists> LoadSinkLists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{fmt::format("cannot read lists file {}", path)};
  std::ostringstream text;
  text << in.rdbuf();
  auto lists = ParseSinkLists(text.str());
  if (!lists.ok()) return Error{fmt::format("lists file {}: {}", path, lists.error())};
  return lists;
}

}  // namespace k3::sink
