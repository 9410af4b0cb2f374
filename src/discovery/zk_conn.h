#pragma once

// One ZooKeeper client connection: a small wrapper over the C client (threaded build).
//
// The C client runs two threads of its own per connection (network I/O and completions). Its
// callbacks run on the completion thread and must never block, so everything they produce is
// handed over: connection-state changes go into a bounded event queue that the opener reads one
// at a time, and each watch hands its single event to a caller-supplied callback that only
// stores it or hands it on (the work is done on another thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct _zhandle zhandle_t;

namespace k3::discovery {

// The error text of a read of a node that does not exist.
inline constexpr const char* kNoNodeError = "zk: no node";

enum class ZkState {
  kUnknown,
  kDisconnected,  // no handle, or closed
  kConnecting,    // connecting, or reconnecting (also between two attempts) with the session kept
  kConnected,     // connected to a read-only server
  kHasSession,    // connected with a session
  kExpired,       // the session expired: the connection is dead
  kAuthFailed,    // authentication failed: the connection is dead
};

// "Disconnected", "Connecting", ... ; empty for kUnknown (a state without a name).
std::string_view ZkStateName(ZkState state);

enum class ZkEventType {
  kSession,          // a connection-state change
  kNodeCreated,
  kNodeDeleted,
  kNodeDataChanged,
  kChildrenChanged,
  kNotWatching,      // the watch is gone without firing (connection closed, session lost)
  kUnknown,
};

std::string_view ZkEventTypeName(ZkEventType type);

// Thread-compatible: callers must synchronize.
struct ZkEvent {
  ZkEventType type = ZkEventType::kSession;
  ZkState state = ZkState::kUnknown;
  std::string path;

  // "{Type:EventNodeChildrenChanged State:HasSession Path:/a}".
  std::string ToString() const;
};

// Thread-compatible: callers must synchronize.
// The children of a node and the single event of the child watch set with the listing.
struct WatchedChildren {
  std::vector<std::string> children;
  std::future<ZkEvent> event;
};

// Thread-safe.
class ZkConn {
 public:
  // Receives the single event of a watch. Runs on the client's completion thread (or on the
  // thread that closes the connection): it must only hand the event over, never block.
  using WatchCallback = std::function<void(const ZkEvent&)>;

  // Starts a client on `servers` (each "host:port"). Connecting goes on in the background;
  // follow it with NextEvent() or State(). Fails when the client cannot be started (malformed
  // or unresolvable addresses); the error is the client's reason.
  static Result<std::shared_ptr<ZkConn>> Start(const std::vector<std::string>& servers,
                                                std::chrono::milliseconds session_timeout);

  ~ZkConn();  // Close()
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  const std::vector<std::string>& servers() const { return servers_; }

  // The current state.
  ZkState State() const;
  // The session's id; 0 before the first session and once closed.
  int64_t SessionId() const;
  // The session's id and password, with which another client may join the session (to end
  // it, for one). Never logged. Empty before the first session and once closed.
  struct SessionKey {
    int64_t id = 0;
    std::string password;  // 16 bytes
  };
  SessionKey Key() const;
  // The session time-out the server granted (the asked one until a session is established);
  // zero once closed.
  std::chrono::milliseconds GrantedTimeout() const;

  // The next connection-state event: the oldest queued one, or else one made from the current
  // state, in which a client that has not connected yet (also between two attempts) reports
  // Connecting. Never blocks.
  ZkEvent NextEvent();

  // The data of a node. A node that does not exist (any more) fails with kNoNodeError.
  Result<std::string> GetNode(const std::string& path);
  // The names of a node's children, in the server's order.
  Result<std::vector<std::string>> ListChildren(const std::string& path);
  // As ListChildren, and sets a one-shot child watch in the same request. `on_event` is called
  // exactly once unless the listing fails: with the watch's event, or with kNotWatching when the
  // session is lost or the connection closed first.
  Result<std::vector<std::string>> ListChildrenW(const std::string& path, WatchCallback on_event);
  // As above, with the event delivered through a future.
  Result<WatchedChildren> ListChildrenW(const std::string& path);

  // Ends the session and the client's threads; pending watches get kNotWatching. Idempotent.
  void Close();

  struct Core;  // what the client's callbacks see

 private:
  ZkConn(std::vector<std::string> servers, std::unique_ptr<Core> core);

  const std::vector<std::string> servers_;
  const std::unique_ptr<Core> core_;  // outlives the handle: freed after the client's threads

  // Calls take it shared for the length of the C call; Close takes it exclusive.
  mutable std::shared_mutex handle_mu_;
  // Guarded by handle_mu_.
  zhandle_t* zh_ = nullptr;
};

}  // namespace k3::discovery
