/*
 * Serves two gRPC services from one object inside the test process, on a loopback port picked by
 * the system. Each call is counted, then answered by the test's handler or, without one, by a
 * default reply. The service object is created before the server that points to it and outlives
 * Shutdown, so the counters can still be read after the server has stopped.
 */
#include "testutil/test_rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

namespace k3::testing {

// Thread-safe: the handlers are fixed at construction and the counters are atomic.
class TestRpcServer::Service final : public kestrel3::Transfer::Service,
                                     public kestrel3::HeartBeater::Service {
 public:
  explicit Service(TestRpcHandlers handlers) : h_(std::move(handlers)) {}

  grpc::Status Update(grpc::ServerContext*, const kestrel3::TransferRequest* req,
                      kestrel3::TransferResponse* resp) override {
    return Serve(calls.update, h_.update, *req, resp);
  }
  grpc::Status StringUpdate(grpc::ServerContext*, const kestrel3::TransferStringRequest* req,
                            kestrel3::TransferStringResponse* resp) override {
    return Serve(calls.string_update, h_.string_update, *req, resp);
  }
  grpc::Status HeartbeatAlive(grpc::ServerContext*, const kestrel3::HeartbeatAliveRequest* req,
                              kestrel3::HeartbeatAliveResponse* resp) override {
    // Does not use Serve because its default reply echoes the ip, count and timestamp instead of a
    // session id.
    calls.heartbeat_alive.fetch_add(1);
    if (h_.heartbeat_alive) return h_.heartbeat_alive(*req, resp);
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    resp->set_timestamp(req->timestamp());
    return grpc::Status::OK;
  }
  grpc::Status ReportVersion(grpc::ServerContext*, const kestrel3::ReportVersionRequest* req,
                             kestrel3::ReportVersionResponse* resp) override {
    return Serve(calls.report_version, h_.report_version, *req, resp);
  }
  grpc::Status KernelLogConf(grpc::ServerContext*, const kestrel3::KernelLogConfRequest* req,
                             kestrel3::KernelLogConfResponse* resp) override {
    return Serve(calls.kernel_log_conf, h_.kernel_log_conf, *req, resp);
  }
  grpc::Status MonitorItems(grpc::ServerContext*, const kestrel3::MonitorItemsRequest* req,
                            kestrel3::MonitorItemsResponse* resp) override {
    return Serve(calls.monitor_items, h_.monitor_items, *req, resp);
  }

  // Public so that TestRpcServer::calls can hand it out while server threads add to it.
  TestRpcCalls calls;

 private:
  template <typename Req, typename Resp, typename Handler>
  static grpc::Status Serve(std::atomic<int64_t>& counter, const Handler& handler,
                            const Req& req, Resp* resp) {
    // Counted before the handler runs, so a call that the handler fails or holds up is counted
    // too.
    counter.fetch_add(1);
    if (handler) return handler(req, resp);
    resp->set_sessionid(req.sessionid());
    return grpc::Status::OK;
  }

  TestRpcHandlers h_;
};

TestRpcServer::TestRpcServer(TestRpcHandlers handlers)
    : service_(std::make_unique<Service>(std::move(handlers))) {
  grpc::ServerBuilder builder;
  // Port 0 asks for a free port; BuildAndStart stores the chosen one in port_, which is not valid
  // before then.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  // Service inherits from both generated services, and each has grpc::Service as a base, so the
  // cast is needed to say which one is registered.
  builder.RegisterService(static_cast<kestrel3::Transfer::Service*>(service_.get()));
  builder.RegisterService(static_cast<kestrel3::HeartBeater::Service*>(service_.get()));
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    ADD_FAILURE() << "the test gRPC server did not start";
    // Clearing both leaves Shutdown with nothing to do and port() at 0.
    server_.reset();
    port_ = 0;
  }
}

TestRpcServer::~TestRpcServer() { Shutdown(); }

std::string TestRpcServer::address() const { return ip() + ":" + std::to_string(port_); }

const TestRpcCalls& TestRpcServer::calls() const { return service_->calls; }

void TestRpcServer::Shutdown() {
  // Makes a second call harmless, such as the destructor's after a test has already shut the
  // server down.
  if (!server_) return;
  // Calls in progress get five seconds to finish and are then cancelled; Wait returns once the
  // server has shut down, and only then is it destroyed.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
  server_.reset();
}

int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open a socket";
    return 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The socket is bound to port 0 to obtain a number but never listens, so connections to it are
  // refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  } else {
    ADD_FAILURE() << "cannot bind a loopback socket";
  }
  ::close(fd);
  return port;
}

}  // namespace k3::testing
