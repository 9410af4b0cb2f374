/*
 * Parses one stat line by position: the command name is cut out between the parentheses first,
 * then the rest is split and read by column, and the first bad column ends the parse with an
 * error.
 */
#include "host/pid_stat.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "host/text.h"

namespace k3::host {

Result<PidStat> ParsePidStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Error{"malformed stat: no command name in parentheses"};
  }
  PidStat st;
  // For "7 (a) b) S 1 ..." the name is "a) b", and the split below starts at "S".
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> f = SplitFields(text.substr(close + 1));
  // f[0] is the 3rd field of the file (state), so field n is f[n - 3].
  if (f.size() < 22)
    return Error{fmt::format("malformed stat: {} fields after the command", f.size())};
  if (f[0].size() != 1) return Error{fmt::format("malformed stat: state \"{}\"", f[0])};
  st.state = f[0][0];
  Result<int64_t> ppid = ParseInt64(f[1]);
  if (!ppid.ok()) return Error{"malformed stat ppid: " + ppid.error()};
  st.ppid = static_cast<int32_t>(*ppid);
  uint64_t threads = 0;
  uint64_t rss = 0;
  struct Field {
    size_t index;
    uint64_t* dst;
    const char* name;
  };
  // The highest index read is 21, which the check for 22 fields allows; utime is field 14 of the
  // file, hence f[11].
  for (const Field& w : {Field{6, &st.flags, "flags"}, Field{11, &st.utime, "utime"}, Field{12, &st.stime, "stime"},
                         Field{17, &threads, "num_threads"}, Field{19, &st.starttime, "starttime"},
                         Field{20, &st.vsize, "vsize"}, Field{21, &rss, "rss"}}) {
    Result<uint64_t> v = ParseUint64(f[w.index]);
    if (!v.ok()) return Error{fmt::format("malformed stat {}: {}", w.name, v.error())};
    *w.dst = *v;
  }
  st.num_threads = static_cast<int64_t>(threads);
  st.rss = static_cast<int64_t>(rss);
  return st;
}

// sysconf gives -1 on failure; the floor of 1 keeps the result usable as a divisor.
int64_t ClockTicksPerSecond() { return std::max<long>(1, ::sysconf(_SC_CLK_TCK)); }

}  // namespace k3::host
