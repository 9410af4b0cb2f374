#pragma once

// The pool of ZooKeeper connections: one shared connection per connection string, opened on
// first use and opened anew when the pooled one is found dead.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "discovery/zk_conn.h"

namespace k3::discovery {

// Thread-compatible: callers must synchronize.
// The pooled connection of one connection string, for the status route.
struct ZkSession {
  ZkState state = ZkState::kUnknown;
  Clock::time_point opened;  // when the pool took the connection in, connected
};

// Thread-safe. The mutex guards only the maps; ZooKeeper calls and waits are made outside it, so
// two callers may open a connection for the same string at once (the later one stays pooled).
class ZkConnPool {
 public:
  static constexpr std::chrono::milliseconds kSessionTimeout{3000};
  // Opening gives up at the tenth Connecting event, with a pause after each of the first nine.
  static constexpr int kMaxConnectingEvents = 10;
  static constexpr std::chrono::milliseconds kConnectPause{1000};

  // `clock` paces the pauses while a connection is being opened. A session that expired is
  // replaced only after a pause drawn from `random` between 0 and `expiry_jitter`, so that the
  // agents of a fleet whose sessions the ensemble dropped together do not all come back at once.
  // The pool does not sleep through that pause: until it has passed, GetZkInstance fails at once
  // and ReopenWait tells how long is left, so that the caller schedules its next try.
  ZkConnPool(Clock& clock, Random& random,
             std::chrono::milliseconds session_timeout = kSessionTimeout,
             std::chrono::milliseconds expiry_jitter = std::chrono::milliseconds::zero());
  ~ZkConnPool();
  ZkConnPool(const ZkConnPool&) = delete;
  ZkConnPool& operator=(const ZkConnPool&) = delete;

  // The pooled connection for `conn_str` while its state is none of Disconnected, Expired and
  // Unknown; otherwise a newly opened one, which then takes the old one's place. While the
  // client reconnects on its own (Connecting) the pooled connection is returned: its session and
  // watches survive an outage shorter than the session time-out. A replaced connection closes
  // when its last user lets go of it. When the pooled session expired, the first call draws the
  // pause before its replacement; until the pause has passed, and while one caller opens the
  // replacement, every call fails without waiting (one new session per expired one).
  Result<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& conn_str);

  // How long a new session for `conn_str` is held back: the rest of the pause after its
  // session expired (rounded up to the millisecond), or kConnectPause while another caller
  // opens the new session. Nothing when no expired session of `conn_str` waits to be replaced,
  // or when its pause has passed and nobody opens the new one (the next call opens it).
  std::optional<std::chrono::milliseconds> ReopenWait(const std::string& conn_str) const;

  // Reads through `conn`; when `conn` is Disconnected, reconnects under the connection string it
  // is pooled with and reads through the new connection.
  Result<std::string> GetNode(const std::shared_ptr<ZkConn>& conn, const std::string& path);
  Result<std::vector<std::string>> ListChildren(const std::shared_ptr<ZkConn>& conn,
                                                const std::string& path);

  // The connection string `conn` is pooled under; nothing when it is not pooled.
  std::optional<std::string> ConnStrOf(const ZkConn* conn) const;

  // Forgets every pooled connection.
  void Clear();

  // The pooled connection of `conn_str` and its state now; nothing when none is pooled.
  std::optional<ZkSession> Session(const std::string& conn_str) const;

 private:
  // Thread-compatible: guarded by mu_. The replacement of one expired session.
  struct Reopen {
    const ZkConn* expired = nullptr;  // the pooled connection whose session expired
    Clock::time_point not_before;     // no new session before this
    bool opening = false;             // a caller opens the new session now
  };

  Result<std::shared_ptr<ZkConn>> openConn(const std::string& conn_str);
  // ReopenWait for `reopen` at `now`.
  static std::optional<std::chrono::milliseconds> waitOf(const Reopen& reopen,
                                                         Clock::time_point now);
  template <typename T, typename Read>
  Result<T> readReconnecting(const std::shared_ptr<ZkConn>& conn, const std::string& path,
                             Read read);

  Clock& clock_;
  const std::chrono::milliseconds session_timeout_;
  Random& random_;
  const std::chrono::milliseconds expiry_jitter_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::shared_ptr<ZkConn>> conns_;
  std::map<std::string, Clock::time_point> opened_;  // when each of conns_ was taken in
  std::map<std::string, Reopen> reopen_;  // per connection string whose pooled session expired
};

// "a:2181,b:2181" -> {"a:2181", "b:2181"}: split at every comma.
std::vector<std::string> SplitServers(const std::string& conn_str);
// {"a:2181", "b:2181"} -> "[a:2181 b:2181]", the server list as written in messages.
std::string ServerListText(const std::vector<std::string>& servers);

}  // namespace k3::discovery
