#include "collect/klog/klog_parse.h"

#include <re2/re2.h>

#include <algorithm>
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

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<int64_t> ParseRfc3339(std::string_view s) {
  // 2027-01-05T04:09:41[.564436](Z|+00:00)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const auto hi = TwoDigits(s, 0, 99);
  const auto lo = TwoDigits(s, 2, 99);
  const auto month = TwoDigits(s, 5, 12);
  const auto day = TwoDigits(s, 8, 31);
  const auto hour = TwoDigits(s, 11, 23);
  const auto minute = TwoDigits(s, 14, 59);
  const auto second = TwoDigits(s, 17, 60);  // 60: a leap second
  if (!hi || !lo || !month || !day || !hour || !minute || !second || *month < 1 || *day < 1) {
    return std::nullopt;
  }
  const int year = *hi * 100 + *lo;
  if (*day > kMonthDays[*month - 1] || (*month == 2 && *day == 29 && !IsLeap(year))) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (s[pos] == '.') {
    const size_t digits_from = ++pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    if (pos == digits_from) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const auto oh = TwoDigits(s, pos + 1, 23);
    const auto om = TwoDigits(s, pos + 4, 59);
    if (pos + 6 > s.size() || s[pos + 3] != ':' || !oh || !om) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(year, *month, *day);
  return days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59) - offset;
}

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
  // Positions below are 1-based, as in "Mar 10 12:00:01 host kernel: ...": k is the first part
  // after "kernel:", one further on when the day was padded with a blank; with one RFC 3339
  // stamp in place of the three date parts ("2027-01-05T04:09:41+00:00 host kernel: ...") it is
  // two nearer.
  std::optional<int64_t> when;
  size_t k = 0;
  if (std::optional<int64_t> rfc = ParseRfc3339(parts[0])) {
    if (parts.size() < 3) return std::nullopt;
    when = rfc;
    k = 4;
  } else {
    if (parts.size() < 6) return std::nullopt;
    k = parts[1].empty() ? 7 : 6;
  }
  const std::string_view tag = parts[k - 2];
  if (tag.substr(0, tag.find(':')) != "kernel") return std::nullopt;

  if (!when) {
    std::string date(parts[0]);
    date.append(" ").append(parts[k - 5]).append(" ").append(parts[k - 4]);
    when = ParseSyslogDate(date, CurrentLocalYear(clock));
    if (!when) return std::nullopt;
  }

  if (parts.size() < k) return std::nullopt;
  const std::string_view first = parts[k - 1];
  const bool stamped = re2::RE2::PartialMatch(re2::StringPiece(first.data(), first.size()), kStamp);
  KlogLine info;
  info.timeStamp = *when;
  info.facility = "kernel";
  info.message = JoinFrom(parts, stamped ? k : k - 1);
  return info;
}

}  // namespace k3::collect
