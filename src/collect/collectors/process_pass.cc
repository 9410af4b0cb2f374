#include "collect/collectors/process_pass.h"

#include <chrono>

#include "core/clock.h"
#include "host/host_fs.h"

namespace k3::collect {
namespace {

using namespace std::chrono_literals;

constexpr auto kScanReuse = 20s;

}  // namespace

ProcessScanner& GlobalProcessScanner() {
  static ProcessScanner* scanner = new ProcessScanner(HostFs("/"), SystemClock(), kScanReuse);
  return *scanner;
}

}  // namespace k3::collect
