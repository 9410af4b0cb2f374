#pragma once

// A ZooKeeper ensemble for tests: three (or more) servers of the Debian `zookeeper` package on
// 127.0.0.1, each with its own client, quorum and election port, data directory and myid file.
// Nodes can be stopped, killed and started again one by one; each keeps its ports and data.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"

namespace k3::testing {

// Thread-compatible: callers must synchronize.
class ZkEnsemble {
 public:
  // Server ticks of 500 ms: elections and session time-outs of a few seconds.
  static constexpr int kTickMs = 500;

  explicit ZkEnsemble(int size = 3);
  ~ZkEnsemble();  // stops every node
  ZkEnsemble(const ZkEnsemble&) = delete;
  ZkEnsemble& operator=(const ZkEnsemble&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  // "127.0.0.1:p1,127.0.0.1:p2,127.0.0.1:p3".
  std::string ConnStr() const;
  int client_port(int node) const { return nodes_[node].client_port; }

  // Starts every node that is not running and waits until all of them serve (WaitServing).
  Status Start(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Starts one node (returns at once).
  Status StartNode(int node);
  // SIGTERM (or SIGKILL with `kill`) and waits for the process to end.
  void StopNode(int node, bool kill = false);
  bool running(int node) const { return nodes_[node].proc != nullptr; }

  // "leader", "follower", "standalone" from the node's "srvr" answer; empty when it does not
  // serve (down, or no quorum).
  std::string Mode(int node) const;
  // The node that reports "Mode: leader"; -1 when none does.
  int Leader() const;
  // Waits until every running node reports a mode and one of them leads.
  bool WaitServing(std::chrono::milliseconds limit) const;
  // Output of a node so far, for failure messages.
  std::string Output(int node) const;

 private:
  struct Node {
    int client_port = 0;
    int quorum_port = 0;
    int election_port = 0;
    std::unique_ptr<Subprocess> proc;
  };
  TempDir dir_;
  std::vector<Node> nodes_;
};

}  // namespace k3::testing
