#pragma once

// Registers the sink in the name service: for every service node path it makes sure the path
// exists (persistent nodes, parents included) and creates an ephemeral child "<ip>:<port>"
// whose data is the encoded NameNodeContent {ip, port}. The registration is made again after
// every (re)connection, so a new session after an expiry registers anew.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "core/clock.h"

typedef struct _zhandle zhandle_t;

namespace k3::sink {

// Thread-compatible: callers must synchronize.
struct ZkRegistrarOptions {
  std::string servers;             // ZooKeeper connection string, e.g. "127.0.0.1:2181"
  std::vector<std::string> paths;  // service node paths, e.g. "/kestrel3/transfer"
  std::string ip = "127.0.0.1";    // advertised address
  int port = 0;                    // advertised port
  std::chrono::milliseconds session_timeout{10000};
  std::chrono::milliseconds retry_wait{1000};   // pause before retrying a failed step
  std::function<void(const std::string&)> log;  // optional; receives one line per problem
};

// The identity of a ZooKeeper session: its id and password.
// Thread-compatible: callers must synchronize.
struct ZkSession {
  int64_t id = 0;
  std::string password;
};

// Checks a service node path: absolute, no empty component, no trailing slash.
Status CheckServicePath(const std::string& path);

// The encoded NameNodeContent of an instance.
std::string EncodeInstance(const std::string& ip, int port);

// Thread-safe.
class ZkRegistrar {
 public:
  explicit ZkRegistrar(ZkRegistrarOptions options, Clock& clock = SystemClock());
  ~ZkRegistrar();
  ZkRegistrar(const ZkRegistrar&) = delete;
  ZkRegistrar& operator=(const ZkRegistrar&) = delete;

  // Starts the background worker that connects and registers; returns at once.
  Status Start();
  // Closes the session (the ephemeral nodes go with it) and ends the worker. Idempotent.
  void Stop();

  // Waits until every path is registered in the current session; false after `limit`.
  bool WaitRegistered(std::chrono::milliseconds limit);
  // Number of completed registrations (one per session that registered every path).
  int64_t registrations() const;
  // Full paths of the instance nodes.
  std::vector<std::string> InstanceNodes() const;
  // The session of the latest connection (id 0 before the first one).
  ZkSession CurrentSession() const;

 private:
  static void Watcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);
  void Run();
  // Registers every path on `zh`; false on the first failure.
  bool RegisterAll(zhandle_t* zh);
  bool EnsurePath(zhandle_t* zh, const std::string& path);
  bool CreateInstance(zhandle_t* zh, const std::string& node, const std::string& data);
  void Log(const std::string& line) const;

  const ZkRegistrarOptions options_;
  Clock& clock_;
  std::atomic<bool> stopping_{false};

  std::mutex start_mu_;
  // Guarded by start_mu_.
  std::thread worker_;
  bool started_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool connected_ = false;   // the session is connected
  bool expired_ = false;     // the session expired; a new one is needed
  bool dirty_ = false;       // a (re)connection happened since the last registration
  bool registered_ = false;  // every path is registered in the current session
  int64_t registrations_ = 0;
  ZkSession session_;
};

}  // namespace k3::sink
