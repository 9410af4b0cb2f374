#pragma once

// The name service: for each of the agent's services, the current list of its instances (the
// children of the service's node in ZooKeeper), kept in a NameContainer and kept current by a
// child watch per service and a refresh every five minutes (a job on the timer thread).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/timer_thread.h"
#include "discovery/name_container.h"
#include "discovery/zk_conn.h"
#include "discovery/zk_conn_pool.h"

namespace k3::discovery {

// Thread-compatible: callers must synchronize.
// One service the agent looks up: its short name and the path of its service node.
struct NameEntry {
  std::string short_name;
  std::string path;
  bool operator==(const NameEntry&) const = default;
};
using NameTable = std::vector<NameEntry>;

// "heartbeatns" -> heartbeat.ns, "transferns" -> the transfer ns and, only when transfer.gray is
// set, "transfergray" -> transfer.gray.
NameTable BuildNameTable(const config::GlobalConfig& config);

// Decodes a node's data; fails on bytes that do not decode and on a record lacking ip or port.
Result<NameNodeContent> ParseNameNodeContent(const std::string& data);

// Thread-safe.
//
// Each short name looked up with a watch has one watch chain: a thread of its own that waits for
// the watch's single event, logs it and looks the name up again (setting the next watch). A
// lookup that fails ends the chain; the refresh then keeps the name current.
class NameService {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{300};

  // The refresh runs on `timer` (which must outlive the service); `zk_conn_str` gives the
  // connection string for each refresh round (and the first lookups).
  NameService(NameContainer& names, ZkConnPool& pool, TimerThread& timer,
              std::function<std::string()> zk_conn_str);
  ~NameService();  // Stop()
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Lists the service node's children with a child watch, stores the usable ones under
  // `short_name` and keeps the name's watch chain going.
  Status FetchZkName(const std::string& conn_str, const std::string& short_name,
                     const std::string& path);
  // The same lookup without a watch.
  Status FetchZkListName(const std::string& conn_str, const std::string& short_name,
                         const std::string& path);

  // The first lookup (with watch) of every entry, then adds the refresh to the timer: every
  // kRefreshInterval from the end of the last round. Returns when every first lookup has
  // finished or failed. Only the first call does anything.
  void InitNameService(NameTable table);

  // Ends the refresh and the watch chains. Returns once any lookup under way has ended.
  // Idempotent.
  void Stop();

 private:
  // Thread-compatible: guarded by the mutex of the slot it belongs to.
  struct WatchBox {
    std::optional<ZkEvent> event;
  };
  // Thread-safe. What a watch chain waits on.
  struct ChainSlot {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu.
    std::shared_ptr<WatchBox> current;  // the watch the chain waits for
    bool live = false;                  // a chain thread runs
    bool stop = false;
  };
  // Thread-compatible: guarded by mu_.
  struct Chain {
    std::shared_ptr<ChainSlot> slot;
    std::thread thread;
  };
  // Thread-compatible: callers must synchronize.
  struct Found {
    std::vector<std::string> full_names;
    std::vector<NameNodeContent> contents;
  };

  Status lookupWithWatch(const std::string& conn_str, const std::string& short_name,
                         const std::string& path, const std::shared_ptr<ChainSlot>& slot);
  Found readChildren(const std::shared_ptr<ZkConn>& conn, const std::string& path,
                     const std::vector<std::string>& children, bool watched);
  std::shared_ptr<ChainSlot> slotFor(const std::string& short_name);
  void startChainIfIdle(const std::string& conn_str, const std::string& short_name,
                        const std::string& path, const std::shared_ptr<ChainSlot>& slot);
  void runChain(std::string conn_str, std::string short_name, std::string path,
                std::shared_ptr<ChainSlot> slot);
  // One refresh round: every entry looked up without a watch.
  void refreshNames();

  NameContainer& names_;
  ZkConnPool& pool_;
  TimerThread& timer_;
  const std::function<std::string()> zk_conn_str_;
  std::atomic<bool> stopping_{false};
  NameTable table_;  // written once, before the refresh is added

  std::mutex mu_;
  // Guarded by mu_.
  bool started_ = false;
  std::map<std::string, Chain> chains_;
  std::optional<TimerThread::JobId> refresh_;
};

// Starts the process-wide name service on GlobalNameContainer() and GlobalZkConnPool(), with the
// table and connection string of the current configuration, its refresh on `timer`. Called once
// at start-up; returns when every first lookup has finished or failed.
void InitNameService(TimerThread& timer);

}  // namespace k3::discovery
