#pragma once

// How the collectors' command ways run a shell pipeline: one place that decides what a killed or
// failed pipeline means and how it is logged.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/command_runner.h"

namespace k3::collect {

// Runs `cmd` through `run` with `limit` and returns what it printed. A pipeline killed at the
// limit is logged as "[sys][<function>] exec cmd:<cmd> timeout, killed" and fails with
// "timed out" (what it printed before the kill is a part at best, so it is dropped); one that
// failed otherwise is logged as "[sys][<function>] exec cmd:<cmd> failed, error:<error>" and
// fails with that error.
Result<std::string> RunPipeline(const host::ShellRunner& run, const std::string& cmd,
                                std::chrono::milliseconds limit, std::string_view function);

}  // namespace k3::collect
