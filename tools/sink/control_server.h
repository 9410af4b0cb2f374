#pragma once

// The sink's control endpoint on 127.0.0.1, for programs outside the process:
//   GET  /stats    the counters as JSON
//   GET  /control  the current settings as JSON (token masked)
//   POST /control  a JSON body of changes (see ParseControlRequest); answers the new settings,
//                  or 400 with {"error": text}

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "sink/sink_service.h"

namespace httplib {
class Server;
}

namespace k3::sink {

// Thread-safe.
class ControlServer {
 public:
  explicit ControlServer(SinkService& sink);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free port) and returns the port.
  Result<int> Start(int port);
  // Idempotent.
  void Stop();

 private:
  SinkService& sink_;
  std::atomic<bool> finished_{false};  // the listener thread has returned

  std::mutex mu_;
  // Guarded by mu_.
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace k3::sink
