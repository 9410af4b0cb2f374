/*
 * Keeps one ZooKeeper connection per connection string for callers to share, and opens another
 * when the pooled one is closed or its session has expired. GetZkInstance decides whether the
 * pooled connection still serves; openConn checks the addresses, starts a client, polls its events
 * until it is connected and then puts it in the pool. An expired session is replaced only after a
 * random pause, tracked in reopen_, and by one caller at a time. The node reads pass through
 * readReconnecting, which takes the same path when handed a closed connection. mu_ guards the maps
 * and is not held while connecting, reading a connection's state or closing one.
 */
#include "discovery/zk_conn_pool.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/config.h"
#include "log/logger.h"

namespace k3::discovery {
namespace {

// Checks the shape "host:port" (port 1-65535) so that no garbage reaches the client's resolver.
bool WellFormedServer(const std::string& server) {
  // The last colon splits host from port, so a host may itself contain colons.
  size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == server.size()) return false;
  // Five digits at most keep port within 99999, so the sum below cannot overflow; "65536" passes
  // here and fails the range check.
  if (server.size() - colon - 1 > 5) return false;
  int port = 0;
  for (size_t i = colon + 1; i < server.size(); ++i) {
    if (server[i] < '0' || server[i] > '9') return false;
    port = port * 10 + (server[i] - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

// Keeps empty entries: "a:1,,b:2" gives three strings and "" gives one empty string. openConn then
// refuses the list, since an empty entry has no colon.
std::vector<std::string> SplitServers(const std::string& conn_str) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = conn_str.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(conn_str.substr(start));
      return out;
    }
    out.push_back(conn_str.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string ServerListText(const std::vector<std::string>& servers) {
  return fmt::format("[{}]", fmt::join(servers, " "));
}

ZkConnPool::ZkConnPool(Clock& clock, Random& random, std::chrono::milliseconds session_timeout,
                       std::chrono::milliseconds expiry_jitter)
    : clock_(clock),
      session_timeout_(session_timeout),
      random_(random),
      expiry_jitter_(expiry_jitter) {}

ZkConnPool::~ZkConnPool() { Clear(); }

Result<std::shared_ptr<ZkConn>> ZkConnPool::GetZkInstance(const std::string& conn_str) {
  std::shared_ptr<ZkConn> pooled;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn_str);
    if (it != conns_.end()) pooled = it->second;
  }
  if (!pooled) return openConn(conn_str);
  ZkState state = pooled->State();
  if (state != ZkState::kDisconnected && state != ZkState::kExpired &&
      state != ZkState::kUnknown) {
    return pooled;
  }
  // A closed connection, or a jitter of zero or less, skips the pause and reopens at once.
  if (state != ZkState::kExpired || expiry_jitter_.count() <= 0) return openConn(conn_str);

  // The session expired: its replacement waits for its pause, and only one caller opens it.
  std::optional<std::chrono::milliseconds> drawn, wait;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn_str);
    if (it != conns_.end() && it->second != pooled) return it->second;  // replaced meanwhile
    const Clock::time_point now = clock_.Now();
    Reopen& reopen = reopen_[conn_str];
    // The entry belongs to one expired connection, recognised by its address. The first caller to
    // see that expiry draws the pause; later callers find the address equal and keep the same
    // deadline instead of pushing it back.
    if (reopen.expired != pooled.get()) {
      drawn = std::chrono::milliseconds(random_.Int(expiry_jitter_.count() + 1));
      reopen = Reopen{pooled.get(), now + *drawn, false};
    }
    wait = waitOf(reopen, now);
    if (!wait) reopen.opening = true;  // this caller opens the new session
  }
  if (drawn) log::WARNF("[zk] session of {} expired: a new one in {} ms", conn_str, drawn->count());
  // Fails at once rather than sleeping, so the caller decides when to come back.
  if (wait) {
    return Error{fmt::format("zk session of {} expired: no new one for {} ms", conn_str,
                             wait->count())};
  }
  auto opened = openConn(conn_str);
  if (!opened) {
    // The next caller tries again, at the pace of its own retries.
    std::lock_guard lock(mu_);
    // Success needs no reset, because openConn erases the entry. After a failure the entry may
    // have been cleared or redrawn for another connection, hence the address check.
    auto it = reopen_.find(conn_str);
    if (it != reopen_.end() && it->second.expired == pooled.get()) it->second.opening = false;
  }
  return opened;
}

// Empty means the caller may open now. While another caller is opening, the remaining time is
// unknown, so one polling pause is reported. Rounding up keeps a caller who waits exactly that
// long from arriving early: 499.6 ms left gives 500, and 0.3 ms gives 1, not 0.
std::optional<std::chrono::milliseconds> ZkConnPool::waitOf(const Reopen& reopen,
                                                            Clock::time_point now) {
  if (reopen.opening) return kConnectPause;
  if (now >= reopen.not_before) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(reopen.not_before - now);
}

// Only looks: it draws no pause and claims no opening, so it stays empty until GetZkInstance has
// met the expired session.
std::optional<std::chrono::milliseconds> ZkConnPool::ReopenWait(const std::string& conn_str) const {
  std::lock_guard lock(mu_);
  auto it = reopen_.find(conn_str);
  if (it == reopen_.end()) return std::nullopt;
  auto pooled = conns_.find(conn_str);
  if (pooled == conns_.end() || pooled->second.get() != it->second.expired) return std::nullopt;
  return waitOf(it->second, clock_.Now());
}

Result<std::shared_ptr<ZkConn>> ZkConnPool::openConn(const std::string& conn_str) {
  if (conn_str.empty()) {
    log::ERRORF("connect zk server failed:connection string is empty");
    return Error{"connection string is empty"};
  }
  const std::vector<std::string> servers = SplitServers(conn_str);
  const std::string list = ServerListText(servers);
  std::string reason;
  for (const auto& s : servers) {
    if (!WellFormedServer(s)) {
      reason = fmt::format("invalid server address \"{}\"", s);
      break;
    }
  }
  std::shared_ptr<ZkConn> conn;
  if (reason.empty()) {
    auto started = ZkConn::Start(servers, session_timeout_);
    if (started) {
      conn = std::move(*started);
    } else {
      reason = started.error();
    }
  }
  if (!conn) {
    std::string msg = fmt::format("connect zk server[\"{}\"] failed: {}", list, reason);
    log::ERRORF("{}", msg);
    return Error{std::move(msg)};
  }

  // NextEvent never blocks, so the sleep sets the pace. The last permitted Connecting event fails
  // without a sleep: a limit of 3 would mean two pauses, then the error.
  for (int connecting = 0;;) {
    ZkEvent ev = conn->NextEvent();
    switch (ev.state) {
      case ZkState::kConnecting:
        if (connecting == kMaxConnectingEvents - 1) {
          conn->Close();
          log::ERRORF("connect zk server:[\"{}\"] timeout 10s", list);
          return Error{fmt::format("connect zk server[\"{}\"] timeout 10s", list)};
        }
        clock_.SleepFor(kConnectPause);
        ++connecting;
        break;
      case ZkState::kConnected:
      case ZkState::kHasSession: {
        const std::chrono::milliseconds granted = conn->GrantedTimeout();
        // A different grant is only reported; the connection is used with the server's value.
        if (granted != session_timeout_) {
          log::WARNF("[zk] session time-out {} ms asked of {}, the server granted {} ms",
                     session_timeout_.count(), list, granted.count());
        }
        std::shared_ptr<ZkConn> old;
        {
          // The maps change under one lock, so each pooled string has an opening time, which
          // Session relies on. Erasing the reopen entry also drops the old connection's address
          // before that memory can be reused.
          std::lock_guard lock(mu_);
          auto& slot = conns_[conn_str];
          old = std::move(slot);
          slot = conn;
          opened_[conn_str] = clock_.Now();
          reopen_.erase(conn_str);
        }
        return conn;  // `old` closes here, outside the lock, unless still in use
      }
      case ZkState::kDisconnected: {
        std::string msg = fmt::format("connect zk server[\"{}\"] failed", list);
        log::ERRORF("{}", msg);
        conn->Close();
        return Error{std::move(msg)};
      }
      default: {
        std::string_view name = ZkStateName(ev.state);
        std::string msg = fmt::format("connect zk server:[\"{}\"] failed, state [\"{}\"]", list,
                                      name.empty() ? "unknown state" : name);
        log::ERRORF("{}", msg);
        conn->Close();
        return Error{std::move(msg)};
      }
    }
  }
}

template <typename T, typename Read>
Result<T> ZkConnPool::readReconnecting(const std::shared_ptr<ZkConn>& conn,
                                       const std::string& path, Read read) {
  // Checked first, so that an empty path never opens a connection.
  if (path.empty()) return Error{"Invalid Path"};
  // Only a closed connection is replaced here; an expired one is still read, and the client's
  // error goes back to the caller.
  if (conn && conn->State() != ZkState::kDisconnected) return read(*conn);
  // The string is found only while the pool still holds this very connection; after a replacement
  // or Clear the read fails.
  std::optional<std::string> conn_str = conn ? ConnStrOf(conn.get()) : std::nullopt;
  if (!conn_str) return Error{"get connstr fail, conn is Invalid"};
  auto fresh = GetZkInstance(*conn_str);
  if (!fresh) return Error{fresh.error()};
  return read(**fresh);
}

Result<std::string> ZkConnPool::GetNode(const std::shared_ptr<ZkConn>& conn,
                                        const std::string& path) {
  return readReconnecting<std::string>(conn, path, [&](ZkConn& c) { return c.GetNode(path); });
}

Result<std::vector<std::string>> ZkConnPool::ListChildren(const std::shared_ptr<ZkConn>& conn,
                                                          const std::string& path) {
  return readReconnecting<std::vector<std::string>>(
      conn, path, [&](ZkConn& c) { return c.ListChildren(path); });
}

// Compares addresses only and never dereferences conn.
std::optional<std::string> ZkConnPool::ConnStrOf(const ZkConn* conn) const {
  std::lock_guard lock(mu_);
  for (const auto& [conn_str, pooled] : conns_) {
    if (pooled.get() == conn) return conn_str;
  }
  return std::nullopt;
}

void ZkConnPool::Clear() {
  // Swapped out so that the connections are released after the lock: closing one joins the
  // client's threads and runs pending watch callbacks. Those that callers still hold stay open.
  std::map<std::string, std::shared_ptr<ZkConn>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(conns_);
    opened_.clear();
    reopen_.clear();
  }
}

std::optional<ZkSession> ZkConnPool::Session(const std::string& conn_str) const {
  std::shared_ptr<ZkConn> conn;
  ZkSession session;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn_str);
    if (it == conns_.end()) return std::nullopt;
    conn = it->second;
    session.opened = opened_.at(conn_str);
  }
  // Read outside mu_, since State waits while a Close is in progress and would hold up the whole
  // pool.
  session.state = conn->State();
  return session;
}

}  // namespace k3::discovery
