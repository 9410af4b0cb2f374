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
  size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == server.size()) return false;
  if (server.size() - colon - 1 > 5) return false;
  int port = 0;
  for (size_t i = colon + 1; i < server.size(); ++i) {
    if (server[i] < '0' || server[i] > '9') return false;
    port = port * 10 + (server[i] - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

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

ZkConnPool::ZkConnPool(Clock& clock, std::chrono::milliseconds session_timeout, Random& random,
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
  if (pooled) {
    ZkState state = pooled->State();
    if (state != ZkState::kDisconnected && state != ZkState::kExpired &&
        state != ZkState::kUnknown) {
      return pooled;
    }
    if (state == ZkState::kExpired && expiry_jitter_.count() > 0) {
      const std::chrono::milliseconds pause(random_.Int(expiry_jitter_.count() + 1));
      log::WARNF("[zk] session of {} expired: a new one in {} ms", conn_str, pause.count());
      clock_.SleepFor(pause);
      // Another caller may have replaced it meanwhile.
      std::lock_guard lock(mu_);
      auto it = conns_.find(conn_str);
      if (it != conns_.end() && it->second != pooled) return it->second;
    }
  }
  return openConn(conn_str);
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
        if (granted != session_timeout_) {
          log::WARNF("[zk] session time-out {} ms asked of {}, the server granted {} ms",
                     session_timeout_.count(), list, granted.count());
        }
        std::shared_ptr<ZkConn> old;
        {
          std::lock_guard lock(mu_);
          auto& slot = conns_[conn_str];
          old = std::move(slot);
          slot = conn;
          opened_[conn_str] = clock_.Now();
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
  if (path.empty()) return Error{"Invalid Path"};
  if (conn && conn->State() != ZkState::kDisconnected) return read(*conn);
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

std::optional<std::string> ZkConnPool::ConnStrOf(const ZkConn* conn) const {
  std::lock_guard lock(mu_);
  for (const auto& [conn_str, pooled] : conns_) {
    if (pooled.get() == conn) return conn_str;
  }
  return std::nullopt;
}

void ZkConnPool::Clear() {
  std::map<std::string, std::shared_ptr<ZkConn>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(conns_);
    opened_.clear();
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
  session.state = conn->State();
  return session;
}

}  // namespace k3::discovery
