/*
 * Builds paths, lists directories and turns file names into numbers, reporting failures as error
 * results.
 */
#include "delivery/store_names.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace k3::delivery {

namespace fs = std::filesystem;

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

int64_t AgeLimitTime(int64_t a, int64_t b) {
  int64_t sum = 0;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

Result<int64_t> ParseFileName(const std::string& name) {
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error{fmt::format("parsing \"{}\": invalid syntax", name)};
  }
  int64_t v = 0;
  for (char c : name) {
    int d = c - '0';
    // Tested before multiplying, so v never overflows: after 922337203685477580 a digit 7 still
    // fits and an 8 is refused.
    if (v > (INT64_MAX - d) / 10) {
      return Error{fmt::format("parsing \"{}\": value out of range", name)};
    }
    v = v * 10 + d;
  }
  return v;
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error{fmt::format("open {}: {}", dir, ec.message())};
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end one, so the error is checked after the
  // loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error{fmt::format("readdirent {}: {}", dir, ec.message())};
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace k3::delivery
