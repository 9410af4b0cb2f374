#pragma once

// A gRPC back end standing in for the transfer and heartbeat services: it serves Transfer and
// HeartBeater on one address, records what it receives and answers as its settings say.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "sink/sink_lists.h"
#include "sink/sink_recorder.h"
#include "sink/sink_settings.h"
#include "sink/sink_stats.h"
#include "sink/sink_tls.h"

namespace grpc {
class Server;
class Status;
}  // namespace grpc

namespace k3::sink {

// Thread-compatible: callers must synchronize.
struct SinkServiceOptions {
  std::string ip = "127.0.0.1";  // address to listen on (a 127.x address)
  int port = 0;                  // 0 picks a free port
  std::string record_path;       // JSON-lines file of received samples; empty: memory only
  SinkSettings settings;         // initial behaviour; settings.lists_path is loaded at start
  SinkTls tls;                   // the listener's TLS files, read at start; empty: plaintext
};

// Thread-safe.
class SinkService {
 public:
  explicit SinkService(SinkServiceOptions options, Clock& clock = SystemClock());
  ~SinkService();
  SinkService(const SinkService&) = delete;
  SinkService& operator=(const SinkService&) = delete;

  // Loads the lists file (when set), reads the TLS files (when set), opens the record file
  // (when set) and starts listening.
  Status Start();
  // Stops listening; calls waiting on a delay are answered at once. Idempotent.
  void Shutdown();

  const std::string& ip() const { return options_.ip; }
  // The port listened on, known after Start.
  int port() const { return port_.load(); }
  // "ip:port".
  std::string address() const;

  SinkStats Stats() const;
  std::vector<RecordedSample> Samples() const;
  SinkSettings Settings() const;
  SinkLists Lists() const;

  // Applies a runtime change. A lists file named or reloaded is read first; when it cannot be
  // read nothing changes and the error is returned.
  Status Apply(const ControlRequest& req);
  void SetLists(SinkLists lists);

 private:
  class TransferHandler;
  class HeartBeaterHandler;

  // Counts the call, waits the configured delay and decides its fate: OK to proceed, or the
  // error status to answer. `token` is checked when not null.
  grpc::Status Admit(const char* method, bool transfer, const std::string* token);
  // Counts a call answered with an error after admission.
  void Refuse(const char* method);

  const SinkServiceOptions options_;
  Clock& clock_;
  SinkRecorder recorder_;
  std::unique_ptr<TransferHandler> transfer_;
  std::unique_ptr<HeartBeaterHandler> heartbeater_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};

  std::mutex start_mu_;
  // Guarded by start_mu_.
  std::unique_ptr<grpc::Server> server_;
  bool started_ = false;

  mutable std::mutex mu_;
  // Guarded by mu_.
  SinkSettings settings_;
  SinkLists lists_;
  SinkStats stats_;
};

}  // namespace k3::sink
