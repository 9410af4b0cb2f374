#pragma once

// Real long-lived processes on this host under a name nobody else uses, for the live-host tests
// of process monitoring.

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/proc_info.h"
#include "testutil/subprocess.h"

namespace k3::collect {

struct NamedSleepers {
  std::string name;  // the first argument of each
  std::vector<std::unique_ptr<testing::Subprocess>> children;
};

// Starts `count` sleeping processes whose argument vector begins with a fresh name made from
// `prefix`, and waits (up to twenty seconds) until /proc shows that name for each.
inline NamedSleepers StartNamedSleepers(const std::string& prefix, int count) {
  using namespace std::chrono_literals;
  std::random_device rd;
  NamedSleepers s{prefix + std::to_string(rd() % 1000000), {}};
  for (int i = 0; i < count; ++i) {
    s.children.push_back(std::make_unique<testing::Subprocess>(
        std::vector<std::string>{"/bin/bash", "-c", "exec -a " + s.name + " sleep 300"}));
  }
  const host::ProcInfo procs{host::HostFs("/")};
  for (int tries = 0; tries < 2000; ++tries) {
    bool ready = true;
    for (const auto& c : s.children) {
      Result<std::vector<std::string>> args = procs.Cmdline(c->pid());
      ready = ready && args.ok() && !args->empty() && args->front() == s.name;
    }
    if (ready) break;
    std::this_thread::sleep_for(10ms);
  }
  return s;
}

}  // namespace k3::collect
