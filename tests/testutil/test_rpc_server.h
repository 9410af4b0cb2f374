#pragma once

// An in-process gRPC server on 127.0.0.1 with a free port, serving the Transfer and
// HeartBeater services, for tests of the RPC clients and the connection pools.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "kestrel3.grpc.pb.h"

namespace k3::testing {

// What the server answers. An empty handler answers OK with the request's SessionId echoed.
// Handlers run on the server's threads.
struct TestRpcHandlers {
  std::function<grpc::Status(const kestrel3::TransferRequest&, kestrel3::TransferResponse*)>
      update;
  std::function<grpc::Status(const kestrel3::TransferStringRequest&,
                             kestrel3::TransferStringResponse*)>
      string_update;
  std::function<grpc::Status(const kestrel3::HeartbeatAliveRequest&,
                             kestrel3::HeartbeatAliveResponse*)>
      heartbeat_alive;
  std::function<grpc::Status(const kestrel3::ReportVersionRequest&,
                             kestrel3::ReportVersionResponse*)>
      report_version;
  std::function<grpc::Status(const kestrel3::KernelLogConfRequest&,
                             kestrel3::KernelLogConfResponse*)>
      kernel_log_conf;
  std::function<grpc::Status(const kestrel3::MonitorItemsRequest&,
                             kestrel3::MonitorItemsResponse*)>
      monitor_items;
};

// Calls received, per method.
struct TestRpcCalls {
  std::atomic<int64_t> update{0};
  std::atomic<int64_t> string_update{0};
  std::atomic<int64_t> heartbeat_alive{0};
  std::atomic<int64_t> report_version{0};
  std::atomic<int64_t> kernel_log_conf{0};
  std::atomic<int64_t> monitor_items{0};
};

// Thread-safe. Listens from construction until Shutdown or destruction.
class TestRpcServer {
 public:
  explicit TestRpcServer(TestRpcHandlers handlers = {});
  ~TestRpcServer();
  TestRpcServer(const TestRpcServer&) = delete;
  TestRpcServer& operator=(const TestRpcServer&) = delete;

  // 0 when the server could not start (a test failure has then been recorded).
  int port() const { return port_; }
  std::string ip() const { return "127.0.0.1"; }
  // "127.0.0.1:<port>".
  std::string address() const;
  const TestRpcCalls& calls() const;

  // Stops listening and ends open connections; later calls fail.
  void Shutdown();

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A port of 127.0.0.1 that nothing listens on (it was bound and released again).
int ClosedLoopbackPort();

}  // namespace k3::testing
