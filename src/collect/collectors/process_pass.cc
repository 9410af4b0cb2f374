/*
 * Keeps one scanner over the root "/" and the system clock, built on the first call and handed to
 * later callers.
 */
#include "collect/collectors/process_pass.h"

#include <chrono>

#include "core/clock.h"
#include "host/host_fs.h"

namespace k3::collect {
namespace {

using namespace std::chrono_literals;

constexpr auto kScanReuse = 20s;

}  // namespace

host::ProcessScanner& GlobalProcessScanner() {
  // Never deleted, so the reference stays usable while other statics are destroyed at exit.
  static host::ProcessScanner* scanner =
      new host::ProcessScanner(host::HostFs("/"), SystemClock(), kScanReuse);
  return *scanner;
}

}  // namespace k3::collect
