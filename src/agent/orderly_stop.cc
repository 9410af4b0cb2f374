/*
 * Divides a fixed time span, counted from the signal, between delivery and log flushing, then ends
 * the process. The logger is flushed last so that the delivery outcome can still be written.
 */
#include "agent/orderly_stop.h"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "base/thread_name.h"
#include "core/console_log.h"
#include "log/logger.h"

namespace k3::agent {
namespace {

// Waits for the logger to write what it was given, but no longer than until `deadline`.
void FlushLoggerUntil(std::chrono::steady_clock::time_point deadline) {
  // Shared with the detached thread, which may outlive this wait and must still find the promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> flushed = done->get_future();
  std::thread([done] {
    NameThisThread("k3-stop-flush");
    log::Flush();
    done->set_value();
  }).detach();
  (void)flushed.wait_until(deadline);
}

}  // namespace

void StopAgent(delivery::ReceiveData& receive, delivery::ResendStore* store,
               std::chrono::steady_clock::time_point signalled) {
  const auto end = signalled + kStopBudget;
  // Delivery may run until 5000 - 400 = 4600 ms after the signal.
  const auto flush_from = end - kLogFlushBudget;
  if (store != nullptr) store->Stop();
  const delivery::ReceiveData::ShutdownOutcome out = receive.Shutdown(flush_from);
  log::INFOF("[main] stop: {} samples delivered, {} stored for resending", out.delivered,
             out.stored);
  console::Print("[main] stopping agent ok");
  FlushLoggerUntil(end);
  // _exit does not flush stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace k3::agent
