#pragma once

// The report written to standard error when a handler fails with an exception.
//
// A handler fault is a programming error: the request is answered with 500 and the server goes
// on, and the report is what the developer gets to find the fault. It names the time, the
// request head and the fault; the values of credential-bearing headers are masked because the
// report may be copied into tickets.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"

namespace k3::http {

// The calling thread's stack, innermost frame first, one text per frame (demangled where the
// symbol is known), without the innermost `skip` frames.
std::vector<std::string> CaptureStack(int skip);

// True for header names whose values are never written to a report ("authorization",
// "token"; any letter case).
bool IsSecretHeader(std::string_view name);

// The report, several lines ending in a line feed:
//   [2024-05-01 10:00:00.123456] [http] handler fault: <fault>
//   GET /api/x?a=1 HTTP/1.1
//   host: 127.0.0.1:1988
//   authorization: *
//   <blank line>
//   stack:
//     #0 <frame>
//     ...
// `target` is the request target as received (path and query).
std::string FaultReport(std::chrono::system_clock::time_point when, const Request& request,
                        std::string_view target, std::string_view version, std::string_view fault,
                        const std::vector<std::string>& stack);

}  // namespace k3::http
