/*
 * Turns one line of a traditional syslog file into a kernel record, or into nothing when any part
 * has the wrong shape. The line is cut at its blanks into views, the tag is checked, and the date
 * is rebuilt from its parts and converted to Unix seconds with the clock's current local year. The
 * remaining parts are joined again as the message. No state is kept between lines.
 */
#include "collect/klog/klog_parse.h"

#include <re2/re2.h>

#include <array>
#include <ctime>
#include <vector>

namespace k3::collect {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<int, 12> kMonthDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly two digits at `pos`, at most `max`.
std::optional<int> TwoDigits(std::string_view s, size_t pos, int max) {
  if (pos + 2 > s.size() || !IsDigit(s[pos]) || !IsDigit(s[pos + 1])) return std::nullopt;
  const int v = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  if (v > max) return std::nullopt;
  return v;
}

// Every single blank separates two parts, so two blanks in a row leave an empty part.
std::vector<std::string_view> SplitAtBlanks(std::string_view line) {
  // The parts are views into the caller's text, so they must not outlive it. An empty line gives
  // one empty part.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

// Puts back the one blank that each split removed, so runs of blanks inside a message survive
// unchanged. A `first` at or past the end gives an empty text.
std::string JoinFrom(const std::vector<std::string_view>& parts, size_t first) {
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) out += ' ';
    out += parts[i];
  }
  return out;
}

int CurrentLocalYear(Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

std::optional<int64_t> ParseSyslogDate(std::string_view text, int year) {
  if (text.size() < 4 || text[3] != ' ') return std::nullopt;
  int month = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (text.substr(0, 3) == kMonths[i]) month = static_cast<int>(i);
  }
  if (month < 0) return std::nullopt;
  size_t pos = 4;
  int day = 0;
  if (pos < text.size() && text[pos] == ' ') {
    ++pos;  // padded single digit
    if (pos >= text.size() || !IsDigit(text[pos])) return std::nullopt;
    day = text[pos++] - '0';
  } else {
    int digits = 0;
    while (pos < text.size() && IsDigit(text[pos]) && digits < 2) {
      day = day * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  if (day < 1 || day > kMonthDays[month]) return std::nullopt;
  // The rest must be one blank and eight characters of time: in "Jan 2 15:04:05" the day ends at 5
  // and the size is 14. This also keeps the fixed offsets below within the text, and a third day
  // digit fails here.
  if (text.size() != pos + 9 || text[pos] != ' ' || text[pos + 3] != ':' || text[pos + 6] != ':') {
    return std::nullopt;
  }
  const auto hour = TwoDigits(text, pos + 1, 23);
  const auto minute = TwoDigits(text, pos + 4, 59);
  const auto second = TwoDigits(text, pos + 7, 59);
  if (!hour || !minute || !second) return std::nullopt;

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // Lets mktime work out from the zone rules whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

std::optional<KlogLine> ParseKlogLine(std::string_view line, Clock& clock) {
  // The kernel's seconds-since-boot stamp, "[12345.678901]".
  static const re2::RE2 kStamp(R"(\[\d+\.\d+\])");

  const std::vector<std::string_view> parts = SplitAtBlanks(line);
  // Six parts keep every index up to the tag in range, even for a padded day, where the tag is
  // parts[5].
  if (parts.size() < 6) return std::nullopt;
  // Positions below are 1-based, as in "Mar 10 12:00:01 host kernel: ...": k is the first part
  // after "kernel:", one further on when the day was padded with a blank.
  const size_t k = parts[1].empty() ? 7 : 6;
  const std::string_view tag = parts[k - 2];
  if (tag.substr(0, tag.find(':')) != "kernel") return std::nullopt;

  std::string date(parts[0]);
  date.append(" ").append(parts[k - 5]).append(" ").append(parts[k - 4]);
  const std::optional<int64_t> when = ParseSyslogDate(date, CurrentLocalYear(clock));
  if (!when) return std::nullopt;

  // A padded day needs a seventh part: "Mar  5 12:00:01 host kernel:" has six, which is enough for
  // the tag but leaves nothing at parts[6].
  if (parts.size() < k) return std::nullopt;
  const std::string_view first = parts[k - 1];
  const bool stamped = re2::RE2::PartialMatch(re2::StringPiece(first.data(), first.size()), kStamp);
  KlogLine info;
  info.timeStamp = *when;
  info.facility = "kernel";
  // With a stamp as the last part, k equals the number of parts and the message is empty.
  info.message = JoinFrom(parts, stamped ? k : k - 1);
  return info;
}

}  // namespace k3::collect
