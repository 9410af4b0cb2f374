/*
 * Works out how many file handles are in use against the tighter of two limits and publishes the
 * result as gauges and samples. OpenFileNum reads three files in turn through getSysOpenFileStat,
 * which fetches the text and leaves the choice of line to parseSysOpenFileStat. A missing limits
 * line travels back as the LimitUnable error, which OpenFileNum treats as "no extra limit" while
 * other errors end the collection. Gauges are set after the last check has passed, so a failed run
 * leaves them at their previous values.
 */
#include "collect/collectors/open_files.h"

#include <algorithm>

#include "collect/host_gauges.h"
#include "log/logger.h"

namespace k3::collect {

// Built on the first call and deliberately never destroyed, so the returned reference stays valid
// even during process exit.
const Error& LimitUnable() {
  static const Error* err = new Error{"/etc/security/limits.conf is commented, limit unable"};
  return *err;
}

namespace {

// The fields are views into text that getSysOpenFileStat owns and drops on return, so they are
// copied before they leave.
std::vector<std::string> ToStrings(const std::vector<std::string_view>& fields) {
  return {fields.begin(), fields.end()};
}

// A first line of only white space has no field; it then fails to parse like any non-number.
std::string_view FirstField(const std::vector<std::string>& fields) {
  return fields.empty() ? std::string_view() : std::string_view(fields[0]);
}

}  // namespace

Result<std::vector<std::string>> parseSysOpenFileStat(std::string_view text, int mode) {
  std::vector<std::string_view> lines = host::SplitLines(text);
  switch (mode) {
    case 0:
      if (lines.empty()) return Error{"bad mode"};
      return ToStrings(host::SplitFields(lines[0]));
    case 1:
      // Only a hard limit for every user bounds what any process may open: commented lines,
      // per-user or per-group lines and soft ("soft" or "-") lines are passed over.
      for (std::string_view line : lines) {
        std::vector<std::string_view> f = host::SplitFields(line);
        // The exact field count matters: "* hard nofile 65535" matches, but the same line with a
        // trailing remark has more fields and is passed over. The first match wins.
        if (f.size() == 4 && f[0] == "*" && f[1] == "hard" && f[2] == "nofile") return ToStrings(f);
      }
      return LimitUnable();
    default:
      return Error{"bad mode"};
  }
}

Result<std::vector<std::string>> getSysOpenFileStat(const host::HostFs& fs, std::string_view path,
                                                    int mode) {
  Result<std::string> text = fs.ReadFile(path);
  if (!text.ok()) return Error{text.error()};
  return parseSysOpenFileStat(*text, mode);
}

CollectResult OpenFileNum(const host::HostFs& fs, HostGaugeSet& g) {
  Result<std::vector<std::string>> nr = getSysOpenFileStat(fs, "/proc/sys/fs/file-nr", 0);
  if (!nr.ok()) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: {}", nr.error());
    return std::nullopt;
  }
  Result<double> used = host::ParseDouble(FirstField(*nr));
  if (!used.ok()) {
    log::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: {}", used.error());
    return std::nullopt;
  }

  Result<std::vector<std::string>> fmax = getSysOpenFileStat(fs, "/proc/sys/fs/file-max", 0);
  if (!fmax.ok()) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: {}", fmax.error());
    return std::nullopt;
  }
  Result<double> global = host::ParseDouble(FirstField(*fmax));
  if (!global.ok()) {
    log::ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: {}", global.error());
    return std::nullopt;
  }

  // Starting from the global limit means a file without a matching line leaves the minimum below
  // unchanged.
  double local = *global;
  Result<std::vector<std::string>> limit = getSysOpenFileStat(fs, "/etc/security/limits.conf", 1);
  if (!limit.ok() && !IsLimitUnable(limit)) {
    log::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: {}",
                limit.error());
    return std::nullopt;
  }
  if (limit.ok()) {
    // Index 3 exists because mode 1 succeeds with exactly four fields.
    Result<double> v = host::ParseDouble((*limit)[3]);
    if (!v.ok()) {
      log::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: {}", v.error());
      return std::nullopt;
    }
    local = *v;
  }

  // With 1200 handles used, a file-max of 100000 and a hard limit of 60000, the limit is 60000 and
  // the ratio 0.02.
  const double max = std::min(*global, local);
  const double ratio = *used / max;
  g.open_file_num_used.Set({}, *used);
  g.open_file_used_percent.Set({}, ratio);
  g.open_file_num_max.Set({}, max);
  Samples out;
  out.push_back(NewMetricValue("sys.host.open.file.used", *used, "gauge"));
  out.push_back(NewMetricValue("sys.host.open.file.used.percent", ratio, "gauge"));
  out.push_back(NewMetricValue("sys.host.open.file.max", max, "gauge"));
  return out;
}

}  // namespace k3::collect
