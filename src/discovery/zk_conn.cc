#include "discovery/zk_conn.h"

#include <zookeeper/zookeeper.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace k3::discovery {

// Thread-safe: every member is guarded by mu.
// The part of a connection that the client's callbacks reach through the handle's context. It
// outlives the handle: the connection frees it only after zookeeper_close has joined the
// client's threads.
struct ZkConn::Core {
  struct PendingWatch {
    std::string path;
    WatchCallback on_event;
  };
  static constexpr size_t kMaxQueuedEvents = 32;

  std::mutex mu;
  // Guarded by mu.
  std::deque<ZkEvent> events;
  std::map<uintptr_t, PendingWatch> watches;
  uintptr_t next_watch_id = 1;
  bool closed = false;

  void Push(ZkEvent ev) {
    std::lock_guard lock(mu);
    if (events.size() >= kMaxQueuedEvents) events.pop_front();
    events.push_back(std::move(ev));
  }
  uintptr_t AddWatch(const std::string& path, WatchCallback cb) {
    std::lock_guard lock(mu);
    uintptr_t id = next_watch_id++;
    watches.emplace(id, PendingWatch{path, std::move(cb)});
    return id;
  }
  // Removes the watch; empty when it was delivered already.
  std::optional<PendingWatch> TakeWatch(uintptr_t id) {
    std::lock_guard lock(mu);
    auto it = watches.find(id);
    if (it == watches.end()) return std::nullopt;
    PendingWatch w = std::move(it->second);
    watches.erase(it);
    return w;
  }
};

namespace {

// The C client writes its own log to standard error by default; the agent keeps it silent.
void QuietClientLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    zoo_set_debug_level(static_cast<ZooLogLevel>(0));  // 0 turns the client's log off
    if (FILE* devnull = std::fopen("/dev/null", "w")) zoo_set_log_stream(devnull);
  });
}

// The state of a live handle. The client passes through raw state 0 between two connection
// attempts while it reconnects on its own, keeping the session and its watches: that is
// Connecting, never Disconnected, which only a closed handle is. Taking it for Disconnected
// would open a second session in that moment (and the first one's end would fire every watch).
ZkState MapState(int raw) {
  if (raw == 0 || raw == ZOO_CONNECTING_STATE || raw == ZOO_ASSOCIATING_STATE ||
      raw == ZOO_NOTCONNECTED_STATE) {
    return ZkState::kConnecting;
  }
  if (raw == ZOO_CONNECTED_STATE) return ZkState::kHasSession;
  if (raw == ZOO_READONLY_STATE) return ZkState::kConnected;
  if (raw == ZOO_EXPIRED_SESSION_STATE) return ZkState::kExpired;
  if (raw == ZOO_AUTH_FAILED_STATE) return ZkState::kAuthFailed;
  return ZkState::kUnknown;
}

ZkEventType MapType(int raw) {
  if (raw == ZOO_SESSION_EVENT) return ZkEventType::kSession;
  if (raw == ZOO_CREATED_EVENT) return ZkEventType::kNodeCreated;
  if (raw == ZOO_DELETED_EVENT) return ZkEventType::kNodeDeleted;
  if (raw == ZOO_CHANGED_EVENT) return ZkEventType::kNodeDataChanged;
  if (raw == ZOO_CHILD_EVENT) return ZkEventType::kChildrenChanged;
  if (raw == ZOO_NOTWATCHING_EVENT) return ZkEventType::kNotWatching;
  return ZkEventType::kUnknown;
}

Error ClientError(int rc) { return Error{fmt::format("zk: {}", zerror(rc))}; }

Error ClosedError() { return Error{"zk: connection closed"}; }

// The connection's own watcher: session events only (no watch is set through it).
void OnConnEvent(zhandle_t*, int type, int state, const char* path, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  static_cast<ZkConn::Core*>(ctx)->Push(
      ZkEvent{ZkEventType::kSession, MapState(state), path ? path : ""});
}

// The watcher of one child watch; `ctx` carries the watch's id. The client also passes every
// session event to every watcher: a lost connection keeps the watch (it is set again on
// reconnect), a lost session ends it.
void OnWatchEvent(zhandle_t* zh, int type, int state, const char* path, void* ctx) {
  if (type == ZOO_SESSION_EVENT && state != ZOO_EXPIRED_SESSION_STATE &&
      state != ZOO_AUTH_FAILED_STATE) {
    return;
  }
  auto* core = static_cast<ZkConn::Core*>(const_cast<void*>(zoo_get_context(zh)));
  if (core == nullptr) return;
  auto watch = core->TakeWatch(reinterpret_cast<uintptr_t>(ctx));
  if (!watch) return;
  ZkEvent ev;
  ev.type = type == ZOO_SESSION_EVENT ? ZkEventType::kNotWatching : MapType(type);
  ev.state = MapState(state);
  ev.path = (path && *path) ? path : watch->path;
  watch->on_event(ev);
}

std::vector<std::string> TakeStrings(String_vector* sv) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(sv->count));
  for (int32_t i = 0; i < sv->count; ++i) out.emplace_back(sv->data[i]);
  deallocate_String_vector(sv);
  return out;
}

}  // namespace

std::string_view ZkStateName(ZkState state) {
  switch (state) {
    case ZkState::kDisconnected: return "Disconnected";
    case ZkState::kConnecting: return "Connecting";
    case ZkState::kConnected: return "Connected";
    case ZkState::kHasSession: return "HasSession";
    case ZkState::kExpired: return "Expired";
    case ZkState::kAuthFailed: return "AuthFailed";
    case ZkState::kUnknown: break;
  }
  return "";
}

std::string_view ZkEventTypeName(ZkEventType type) {
  switch (type) {
    case ZkEventType::kSession: return "EventSession";
    case ZkEventType::kNodeCreated: return "EventNodeCreated";
    case ZkEventType::kNodeDeleted: return "EventNodeDeleted";
    case ZkEventType::kNodeDataChanged: return "EventNodeDataChanged";
    case ZkEventType::kChildrenChanged: return "EventNodeChildrenChanged";
    case ZkEventType::kNotWatching: return "EventNotWatching";
    case ZkEventType::kUnknown: break;
  }
  return "Unknown";
}

std::string ZkEvent::ToString() const {
  std::string_view state_name = ZkStateName(state);
  return fmt::format("{{Type:{} State:{} Path:{}}}", ZkEventTypeName(type),
                     state_name.empty() ? "Unknown" : state_name, path);
}

ZkConn::ZkConn(std::vector<std::string> servers, std::unique_ptr<Core> core)
    : servers_(std::move(servers)), core_(std::move(core)) {}

ZkConn::~ZkConn() { Close(); }

Result<std::shared_ptr<ZkConn>> ZkConn::Start(const std::vector<std::string>& servers,
                                              std::chrono::milliseconds session_timeout) {
  QuietClientLog();
  std::string hosts;
  for (const auto& s : servers) {
    if (!hosts.empty()) hosts += ',';
    hosts += s;
  }
  auto core = std::make_unique<Core>();
  Core* ctx = core.get();
  errno = 0;
  zhandle_t* zh = zookeeper_init(hosts.c_str(), OnConnEvent,
                                 static_cast<int>(session_timeout.count()), nullptr, ctx, 0);
  if (zh == nullptr) {
    int err = errno;
    return Error{err != 0 ? std::error_code(err, std::generic_category()).message()
                          : std::string("invalid server list")};
  }
  // By default the client resolves its server list again every time it wakes up (each ping
  // and each reply): an address dump over netlink and a read of /dev/urandom, several times a
  // second on an idle connection. It still resolves the list whenever it has to connect anew,
  // which is the only time a changed address can matter.
  (void)zoo_set_servers_resolution_delay(zh, -1);
  std::shared_ptr<ZkConn> conn(new ZkConn(servers, std::move(core)));
  std::unique_lock lock(conn->handle_mu_);
  conn->zh_ = zh;
  return conn;
}

ZkState ZkConn::State() const {
  std::shared_lock lock(handle_mu_);
  if (zh_ == nullptr) return ZkState::kDisconnected;
  return MapState(zoo_state(zh_));
}

int64_t ZkConn::SessionId() const {
  std::shared_lock lock(handle_mu_);
  if (zh_ == nullptr) return 0;
  const clientid_t* id = zoo_client_id(zh_);
  return id != nullptr ? id->client_id : 0;
}

ZkConn::SessionKey ZkConn::Key() const {
  std::shared_lock lock(handle_mu_);
  if (zh_ == nullptr) return {};
  const clientid_t* id = zoo_client_id(zh_);
  if (id == nullptr) return {};
  return SessionKey{id->client_id, std::string(id->passwd, sizeof id->passwd)};
}

std::chrono::milliseconds ZkConn::GrantedTimeout() const {
  std::shared_lock lock(handle_mu_);
  if (zh_ == nullptr) return std::chrono::milliseconds::zero();
  return std::chrono::milliseconds(zoo_recv_timeout(zh_));
}

ZkEvent ZkConn::NextEvent() {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->events.empty()) {
      ZkEvent ev = std::move(core_->events.front());
      core_->events.pop_front();
      return ev;
    }
    if (core_->closed) return ZkEvent{ZkEventType::kSession, ZkState::kDisconnected, ""};
  }
  return ZkEvent{ZkEventType::kSession, State(), ""};
}

Result<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return Error{"Invalid Path"};
  std::shared_lock lock(handle_mu_);
  if (zh_ == nullptr) return ClosedError();
  std::string buf(4096, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    int len = static_cast<int>(buf.size());
    struct Stat stat {};
    int rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, &stat);
    if (rc != ZOK) return ClientError(rc);
    if (stat.dataLength > static_cast<int32_t>(buf.size())) {  // cut short: read it whole
      buf.assign(static_cast<size_t>(stat.dataLength), '\0');
      continue;
    }
    buf.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return buf;
  }
  return Error{"zk: node data keeps growing"};
}

Result<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return Error{"Invalid Path"};
  std::shared_lock lock(handle_mu_);
  if (zh_ == nullptr) return ClosedError();
  String_vector sv{};
  int rc = zoo_get_children(zh_, path.c_str(), 0, &sv);
  if (rc != ZOK) return ClientError(rc);
  return TakeStrings(&sv);
}

Result<std::vector<std::string>> ZkConn::ListChildrenW(const std::string& path,
                                                       WatchCallback on_event) {
  if (path.empty()) return Error{"Invalid Path"};
  std::shared_lock lock(handle_mu_);
  if (zh_ == nullptr) return ClosedError();
  // Registered first: the event may arrive before the listing returns.
  uintptr_t id = core_->AddWatch(path, std::move(on_event));
  String_vector sv{};
  int rc = zoo_wget_children(zh_, path.c_str(), OnWatchEvent, reinterpret_cast<void*>(id), &sv);
  if (rc != ZOK) {
    (void)core_->TakeWatch(id);  // the client set no watch
    return ClientError(rc);
  }
  return TakeStrings(&sv);
}

Result<WatchedChildren> ZkConn::ListChildrenW(const std::string& path) {
  auto promise = std::make_shared<std::promise<ZkEvent>>();
  std::future<ZkEvent> event = promise->get_future();
  auto children = ListChildrenW(path, [promise](const ZkEvent& ev) { promise->set_value(ev); });
  if (!children) return Error{children.error()};
  return WatchedChildren{std::move(*children), std::move(event)};
}

void ZkConn::Close() {
  {
    std::unique_lock lock(handle_mu_);
    if (zh_ == nullptr) return;
    zookeeper_close(zh_);  // joins the client's threads: no callback runs after this
    zh_ = nullptr;
  }
  std::map<uintptr_t, Core::PendingWatch> pending;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    pending.swap(core_->watches);
  }
  core_->Push(ZkEvent{ZkEventType::kSession, ZkState::kDisconnected, ""});
  for (auto& [id, watch] : pending) {
    watch.on_event(ZkEvent{ZkEventType::kNotWatching, ZkState::kDisconnected, watch.path});
  }
}

}  // namespace k3::discovery
