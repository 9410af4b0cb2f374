#pragma once

// The sink executable (tools/sink) as a test's back end: started on free loopback ports,
// optionally registered in ZooKeeper, with its record of every sample it received.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testutil/subprocess.h"

namespace k3::testing {

// Thread-compatible: callers must synchronize.
class SinkProcess {
 public:
  // `flags` go to the sink as they are (for example {"--zk", ..., "--register", path}).
  SinkProcess(const std::string& sink_bin, const std::string& record_path,
              const std::vector<std::string>& flags);
  ~SinkProcess();  // Stop()

  // Waits for the sink's "listening" line (20 s at most); false when it never came.
  bool Started();
  int port() const { return port_; }
  // Posts a settings change to the control endpoint, e.g. R"({"fail": true})".
  bool Control(const std::string& body) const;
  // SIGSTOP: the process stops where it is; its listening socket still accepts connections
  // (the kernel completes them) but nothing answers, as with a hung instance.
  void Freeze();
  // SIGCONT: it runs on from where it stopped.
  void Thaw();
  // SIGTERM (a frozen sink is thawed first) and wait; the exit status (-1 when it had to be
  // killed).
  int Stop();
  std::string Output() const;

 private:
  std::unique_ptr<Subprocess> proc_;
  int port_ = 0;
  int control_port_ = 0;
};

// How often each "<key>=<n>" tag value arrived, over the records of several sinks (lines being
// written right now are skipped). `key` is for example "seq".
std::map<int64_t, int> CountByTag(const std::vector<std::string>& records, const std::string& key);

}  // namespace k3::testing
