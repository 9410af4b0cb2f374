/*
 * Turns the text of /proc/meminfo into a Mem: each line is split into fields, filtered by WANT,
 * and its number stored through the pointer that FieldOf returns.
 */
#include "host/mem_info.h"

namespace k3::host {

const std::set<std::string, std::less<>> WANT = {
    "Buffers:", "Cached:", "MemTotal:", "MemFree:", "MemAvailable:", "SwapTotal:", "SwapFree:",
};

namespace {

uint64_t* FieldOf(Mem& mem, std::string_view name) {
  if (name == "Buffers:") return &mem.Buffers;
  if (name == "Cached:") return &mem.Cached;
  if (name == "MemTotal:") return &mem.MemTotal;
  if (name == "MemFree:") return &mem.MemFree;
  if (name == "MemAvailable:") return &mem.MemAvailable;
  if (name == "SwapTotal:") return &mem.SwapTotal;
  if (name == "SwapFree:") return &mem.SwapFree;
  return nullptr;
}

}  // namespace

Mem ParseMemInfo(std::string_view text) {
  Mem mem;
  for (std::string_view line : SplitLines(text)) {
    std::vector<std::string_view> fields = SplitFields(line);
    // FieldOf returns null for a name it does not know, so this test must come before the
    // dereference below; WANT and FieldOf have to list the same names.
    if (fields.size() != 3 || !WANT.contains(fields[0])) continue;
    Result<uint64_t> value = ParseUint64(fields[1]);
    if (value.ok()) *FieldOf(mem, fields[0]) = *value;
  }
  mem.SwapUsed = mem.SwapTotal - mem.SwapFree;
  return mem;
}

Result<Mem> MemInfo(const HostFs& fs) {
  Result<std::string> text = fs.ReadFile("/proc/meminfo");
  if (!text.ok()) return Error{text.error()};
  return ParseMemInfo(*text);
}

}  // namespace k3::host
