#pragma once

// The name service: for each of the agent's services, the current list of its instances (the
// children of the service's node in ZooKeeper), kept in a NameContainer and kept current by a
// child watch per service and a refresh every five minutes (a job on the timer thread).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/timer_job_slot.h"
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
NameTable BuildNameTable(const config::AgentConfig& config);

// Thread-compatible: callers must synchronize.
// The latest lookups of one short name, for the status route.
struct NameLookup {
  std::optional<Clock::time_point> last_lookup;
  std::string last_error;  // empty when the latest lookup succeeded
  std::optional<Clock::time_point> last_change;  // the latest lookup that changed the list
};

// Decodes a node's data; fails on bytes that do not decode, on a record lacking ip or port, and
// on one whose ip is empty or whose port is outside 1-65535.
Result<NameNodeContent> ParseNameNodeContent(const std::string& data);

// Thread-compatible: callers must synchronize.
// How the name service spreads its lookups over time. Zero: no spread (lookups at once, a
// refresh exactly every NameService::kRefreshInterval).
struct NameSpread {
  std::chrono::milliseconds watch_jitter{0};
  double refresh_jitter = 0;  // fraction of the refresh interval, 0 to 1
};

// Thread-safe.
//
// Each short name looked up with a watch has one watch chain: the watch's single event (handed
// over on the ZooKeeper client's thread, which only records it) becomes a one-off job on the
// timer thread that logs it and looks the name up again, setting the next watch. A lookup that
// fails and sets no watch is tried again after a pause that doubles from kFirstRetry up to
// kLastRetry, each drawn at random between half and all of it (so that many agents that lost
// their lookups together do not retry together), until one sets a watch again: a chain never
// ends for good. When the session expired, the pool opens the new one after a random pause;
// the chain's job waits for it on the timer (ZkConnPool::ReopenWait), never sleeping on the
// timer's thread.
//
// Spreading a fleet's reads: the lookup after a watch event waits a random 0..watch_jitter, and
// the events of the wait add nothing (one pending lookup per name however often the node
// changes); it reads the data of the children it does not list yet only (those that vanished
// are dropped). The refresh reads every child; its pause is drawn within +-refresh_jitter of
// kRefreshInterval, and with a jitter its first run falls at a random point of the first
// interval, so that agents started together do not refresh together.
class NameService {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{300};
  static constexpr std::chrono::milliseconds kFirstRetry{1000};
  static constexpr std::chrono::milliseconds kLastRetry{60'000};

  // The refresh and the watch chains run on `timer` (which must outlive the service);
  // `zk_conn_str` gives the connection string for each refresh round (and the first lookups);
  // `random` spreads the retry pauses and draws the pauses of `spread`.
  // `clock` stamps the lookups.
  NameService(NameContainer& names, ZkConnPool& pool, TimerThread& timer, Random& random,
              std::function<std::string()> zk_conn_str, Clock& clock, NameSpread spread = {});

  // The pause before a watch event's lookup, drawn from `random`.
  static std::chrono::milliseconds WatchPause(const NameSpread& spread, Random& random);
  // The pause before a refresh round: the first one, or one after a round.
  static std::chrono::milliseconds RefreshPause(const NameSpread& spread, bool first, Random& random);

  // The pause before retry number `failures` (1 for the first), drawn from `random`.
  static std::chrono::milliseconds RetryPause(int failures, Random& random);
  ~NameService();  // Stop()
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Lists the service node's children with a child watch, stores the usable ones under
  // `short_name` and keeps the name's watch chain going; when the lookup fails, the chain
  // starts with a retry after a pause.
  Status FetchZkName(const std::string& conn_str, const std::string& short_name,
                     const std::string& path);
  // The same lookup without a watch.
  Status FetchZkListName(const std::string& conn_str, const std::string& short_name,
                         const std::string& path);

  // The first lookup (with watch) of every entry, then adds the refresh to the timer: every
  // RefreshPause from the end of the last round. Returns when every first lookup has
  // finished or failed. Only the first call does anything.
  void InitNameService(NameTable table);

  // Short name -> its latest lookups (a copy).
  std::map<std::string, NameLookup> Lookups() const;

  // Ends the refresh and the watch chains. Returns once any lookup under way on the timer has
  // ended; a watch that fires later does nothing. Idempotent.
  void Stop();

 private:
  // Thread-compatible: guarded by the mutex of the chain it belongs to.
  struct WatchBox {
    std::optional<ZkEvent> event;
  };
  // Thread-safe. One short name's watch chain. The watch callbacks hold it (not the service),
  // and touch the service only while `stop` is false, which Stop sets under `mu`.
  struct Chain {
    std::mutex mu;  // held briefly only, never across a ZooKeeper call
    // Guarded by mu.
    std::shared_ptr<WatchBox> current;  // the watch the chain waits for
    bool live = false;                  // the chain waits for `current` or its job is due
    bool stop = false;
    std::optional<TimerThread::JobId> job;  // the chain's job, added and not yet finished
    std::string conn_str, path;             // what the chain's lookups use, from its start
    int failures = 0;    // lookups in a row that set no watch
    bool retry = false;  // the job's next run retries a failed lookup
  };
  // Thread-compatible: callers must synchronize.
  struct Found {
    std::vector<std::string> full_names;
    std::vector<NameNodeContent> contents;
  };

  Status lookupWithWatch(const std::string& conn_str, const std::string& short_name,
                         const std::string& path, const std::shared_ptr<Chain>& chain);
  // Reads every child's address; with `watched`, only those of children `short_name` does not
  // list yet (a listed one keeps its address). A child whose data cannot be read (other than
  // gone) keeps the address `short_name` lists for it now, so a failing read never shrinks the
  // list; one whose data does not decode is skipped.
  Found readChildren(const std::shared_ptr<ZkConn>& conn, const std::string& short_name,
                     const std::string& path, const std::vector<std::string>& children,
                     bool watched);
  std::shared_ptr<Chain> chainFor(const std::string& short_name);
  // Starts the chain unless it is live already: waiting for the watch just set, or, when
  // `retry` (the lookup set none), trying the lookup again after the first retry pause.
  void startChainIfIdle(const std::string& conn_str, const std::string& short_name,
                        const std::string& path, const std::shared_ptr<Chain>& chain, bool retry);
  // Counts a failed lookup, logs it and, unless the chain's job exists (it then returns the
  // pause to the timer), adds the job after the pause. While the pool holds back the new session
  // that replaces an expired one, the pause is the pool's wait instead, and counts no failure.
  // Called with chain->mu held.
  TimerThread::Pause scheduleRetryLocked(const std::string& short_name,
                                         const std::shared_ptr<Chain>& chain);
  // Adds the chain's job when its watch has fired and no job is pending. Needs chain->mu held.
  void scheduleIfFiredLocked(const std::string& short_name, const std::shared_ptr<Chain>& chain);
  // One run of the chain's job: handles the event, looks the name up with a new watch.
  TimerThread::Pause runChainJob(const std::string& short_name,
                                 const std::shared_ptr<Chain>& chain);
  // One refresh round: every entry looked up without a watch.
  void refreshNames();
  // Stores a lookup's result in the cache and notes it; `error` empty on success.
  void noteLookup(const std::string& short_name, const std::string& error);
  void storeFound(const std::string& short_name, const Found& found);

  NameContainer& names_;
  ZkConnPool& pool_;
  TimerThread& timer_;
  Random& random_;
  const std::function<std::string()> zk_conn_str_;
  std::atomic<bool> stopping_{false};
  NameTable table_;  // written once, before the refresh is added
  Clock& clock_;
  const NameSpread spread_;

  mutable std::mutex lookups_mu_;
  std::map<std::string, NameLookup> lookups_;  // guarded by lookups_mu_

  std::mutex mu_;
  // Guarded by mu_.
  bool started_ = false;
  std::map<std::string, std::shared_ptr<Chain>> chains_;
  // Added under mu_ while stopping_ is false; thread-safe of its own.
  TimerJobSlot refresh_;
};

// The `discovery` spread of a configuration.
NameSpread ConfiguredSpread(const config::DiscoveryConfig& discovery);

}  // namespace k3::discovery
