/*
 * Turns the outcome of one shell pipeline into either its output or a logged error.
 */
#include "collect/collectors/run_pipeline.h"

#include <utility>

#include "log/logger.h"

namespace k3::collect {

Result<std::string> RunPipeline(const host::ShellRunner& run, const std::string& cmd,
                                std::chrono::milliseconds limit, std::string_view function) {
  host::CmdResult r = run(cmd, limit);
  // Tested before the error, so a killed pipeline gets the fixed text "timed out" even if the
  // runner also set an error.
  if (r.timed_out) {
    log::ERRORF("[sys][{}] exec cmd:{} timeout, killed", function, cmd);
    return Error{"timed out"};
  }
  if (!r.error.ok()) {
    log::ERRORF("[sys][{}] exec cmd:{} failed, error:{}", function, cmd, r.error.error());
    return Error{r.error.error()};
  }
  return std::move(r.out);
}

}  // namespace k3::collect
