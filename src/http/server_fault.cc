/*
 * Turns a failed handler call into text for standard error. CaptureStack() walks the calling
 * thread's stack and passes each symbol line through Demangle(). FaultReport() takes such lines as
 * an argument and puts them under the request head, asking IsSecretHeader() which values to mask.
 * Nothing is shared between calls.
 */
#include "http/server_fault.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

namespace k3::http {
namespace {

// backtrace_symbols() gives "binary(mangled+0x1f) [0x...]"; the mangled name is replaced by
// its readable form when it can be demangled.
std::string Demangle(const std::string& frame) {
  auto open = frame.find('(');
  auto plus = frame.find('+', open == std::string::npos ? 0 : open);
  // For "app(_Z1fv+0x1f) [0x40]", open is 3 and plus is 9, so the five characters between them are
  // demangled and the result is "app(f()+0x1f) [0x40]". A frame without a symbol, "app(+0x1f)",
  // has nothing between them and is returned as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) {
    std::free(readable);
    return frame;
  }
  std::string out = frame.substr(0, open + 1) + readable + frame.substr(plus);
  // __cxa_demangle() allocates its result with malloc, so it is released with free, after the copy
  // into `out`.
  std::free(readable);
  return out;
}

}  // namespace

std::vector<std::string> CaptureStack(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  std::vector<std::string> out;
  // One malloc block holds the pointers and their texts, so a single free releases everything. It
  // is null when memory runs out; the raw addresses are then listed instead.
  char** symbols = ::backtrace_symbols(frames, n);
  // Frame 0 is this function.
  for (int i = 1 + std::max(skip, 0); i < n; ++i) {
    out.push_back(symbols != nullptr ? Demangle(symbols[i]) : fmt::format("{}", frames[i]));
  }
  std::free(symbols);
  return out;
}

bool IsSecretHeader(std::string_view name) {
  auto equals = [name](std::string_view want) {
    // Comparing sizes first keeps std::equal from reading past the end of `want`.
    return name.size() == want.size() &&
           std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
             // Only the header's character is lowered, so `want` must be given in lower case.
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return equals("authorization") || equals("token");
}

std::string FaultReport(std::chrono::system_clock::time_point when, const Request& request,
                        std::string_view target, std::string_view version, std::string_view fault,
                        const std::vector<std::string>& stack) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    when - std::chrono::system_clock::from_time_t(secs))
                    .count();
  // A negative remainder would print a minus sign inside the six-digit fraction; 42 microseconds
  // print as 000042.
  if (micros < 0) micros = 0;
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

  std::string out = fmt::format("[{}.{:06}] [http] handler fault: {}\n", stamp, micros, fault);
  out += fmt::format("{} {} {}\n", request.method, target, version);
  for (const auto& [name, value] : request.headers) {
    out += fmt::format("{}: {}\n", name, IsSecretHeader(name) ? "*" : value);
  }
  out += "\nstack:\n";
  for (size_t i = 0; i < stack.size(); ++i) out += fmt::format("  #{} {}\n", i, stack[i]);
  return out;
}

}  // namespace k3::http
