/*
 * Runs a ZooKeeper quorum as local child processes, one per node, each with its own directory and
 * three loopback ports. The constructor only writes the configuration; Start launches the nodes
 * and waits until they serve. A node runs exactly while its proc is set, and StopNode clears it
 * but leaves the files, so StartNode can bring the same node back with its data. Mode asks a node
 * for its role, on which Leader and WaitServing rely.
 */
#include "testutil/zk_ensemble.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "testutil/zk_server.h"

namespace k3::testing {

using namespace std::chrono_literals;

namespace {

// Indexes count from 0 but directories and server ids from 1, so node 0 lives in "node1".
std::string NodeDir(int node) { return "node" + std::to_string(node + 1); }

}  // namespace

ZkEnsemble::ZkEnsemble(int size) : nodes_(static_cast<size_t>(size)) {
  // Ports are bound for a moment each, so the same free port is never handed out twice here.
  std::vector<int> taken;
  auto free_port = [&] {
    int p = 0;
    do {
      p = UnusedLoopbackPort();
    } while (std::find(taken.begin(), taken.end(), p) != taken.end());
    taken.push_back(p);
    return p;
  };
  // Every node's configuration lists all servers, so all ports are chosen in this loop before the
  // next one writes any file.
  std::string servers;
  for (int i = 0; i < size; ++i) {
    Node& n = nodes_[i];
    n.client_port = free_port();
    n.quorum_port = free_port();
    n.election_port = free_port();
    servers += "server." + std::to_string(i + 1) + "=127.0.0.1:" + std::to_string(n.quorum_port) +
               ":" + std::to_string(n.election_port) + "\n";
  }
  for (int i = 0; i < size; ++i) {
    const std::filesystem::path data = dir_.path() / NodeDir(i) / "data";
    // ZooKeeper finds its own entry by this id, so it must equal the N of the node's "server.N"
    // line.
    dir_.Write(NodeDir(i) + "/data/myid", std::to_string(i + 1) + "\n");
    dir_.Write(NodeDir(i) + "/zoo.cfg",
               fmt::format("tickTime={}\ninitLimit=10\nsyncLimit=5\ndataDir={}\nclientPort={}\n"
                           "clientPortAddress=127.0.0.1\nadmin.enableServer=false\n"
                           "4lw.commands.whitelist=ruok,srvr,mntr\n{}",
                           kTickMs, data.string(), nodes_[i].client_port, servers));
  }
}

ZkEnsemble::~ZkEnsemble() {
  // The processes must end before the members, dir_ among them, are destroyed.
  for (int i = 0; i < size(); ++i) StopNode(i);
}

std::string ZkEnsemble::ConnStr() const {
  std::string s;
  for (const Node& n : nodes_) {
    if (!s.empty()) s += ',';
    s += "127.0.0.1:" + std::to_string(n.client_port);
  }
  return s;
}

Status ZkEnsemble::StartNode(int node) {
  Node& n = nodes_[node];
  // A node that was already started is left alone, so Start can be called with some nodes running.
  if (n.proc) return Status::Ok();
  const std::filesystem::path dir = dir_.path() / NodeDir(node);
  auto argv = ZkServerCommand("org.apache.zookeeper.server.quorum.QuorumPeerMain",
                              (dir / "zoo.cfg").string());
  if (!argv) return Error{argv.error()};
  n.proc = std::make_unique<Subprocess>(*argv, dir.string());
  return Status::Ok();
}

Status ZkEnsemble::Start(std::chrono::milliseconds limit) {
  for (int i = 0; i < size(); ++i) {
    if (Status s = StartNode(i); !s.ok()) return s;
  }
  if (WaitServing(limit)) return Status::Ok();
  std::string out;
  for (int i = 0; i < size(); ++i) out += "node " + std::to_string(i + 1) + ":\n" + Output(i);
  return Error{"the ZooKeeper ensemble did not serve within the limit; output:\n" + out};
}

void ZkEnsemble::StopNode(int node, bool kill) {
  Node& n = nodes_[node];
  if (!n.proc) return;
  n.proc->Signal(kill ? SIGKILL : SIGTERM);
  // A node that has not ended after 15 seconds is killed by Wait, so either way it is gone when
  // proc is reset.
  n.proc->Wait(15s);
  n.proc.reset();
}

std::string ZkEnsemble::Mode(int node) const {
  if (!nodes_[node].proc) return "";
  const std::string answer = FourLetterWord(nodes_[node].client_port, "srvr");
  const std::string key = "Mode: ";
  size_t at = answer.find(key);
  if (at == std::string::npos) return "";
  size_t end = answer.find('\n', at);
  // Takes the text between the key and the line's end: for "Mode: leader" at 20 the newline is at
  // 32, and 32 - 20 - 6 leaves the 6 characters of "leader". Without a newline the rest of the
  // answer is taken.
  return answer.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
}

int ZkEnsemble::Leader() const {
  for (int i = 0; i < size(); ++i) {
    if (Mode(i) == "leader") return i;
  }
  return -1;
}

bool ZkEnsemble::WaitServing(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    bool leader = false;
    for (int i = 0; i < size() && all; ++i) {
      // Stopped nodes are left out, so this also works after a test has taken some down; the
      // running ones must each report a mode.
      if (!nodes_[i].proc) continue;
      const std::string mode = Mode(i);
      all = !mode.empty();
      leader = leader || mode == "leader";
    }
    // A leader is required as well, so with no node running this waits out the limit and returns
    // false.
    if (all && leader) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string ZkEnsemble::Output(int node) const {
  return nodes_[node].proc ? nodes_[node].proc->Stdout() + nodes_[node].proc->Stderr() : "";
}

}  // namespace k3::testing
