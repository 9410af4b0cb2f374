/*
 * Exposes a SinkService as a small HTTP endpoint with JSON bodies. Start binds the port on the
 * caller's thread, so a bind failure comes back as an Error, and only then hands the accept loop
 * to one listener thread; Stop ends that loop and joins the thread. Handlers call the sink
 * directly without taking mu_, which covers starting and stopping only.
 */
#include "sink/control_server.h"

#include <httplib.h>

#include "core/json.h"

namespace k3::sink {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

void ReplyJson(httplib::Response& res, int status, const json::Json& body) {
  res.status = status;
  res.set_content(json::Write(body), kJsonType);
}

}  // namespace

ControlServer::ControlServer(SinkService& sink) : sink_(sink) {}

ControlServer::~ControlServer() { Stop(); }

Result<int> ControlServer::Start(int port) {
  std::lock_guard lock(mu_);
  if (server_) return Error{"control endpoint already started"};
  auto server = std::make_unique<httplib::Server>();
  server->Get("/stats", [this](const httplib::Request&, httplib::Response& res) {
    ReplyJson(res, 200, StatsJson(sink_.Stats()));
  });
  server->Get("/control", [this](const httplib::Request&, httplib::Response& res) {
    ReplyJson(res, 200, SettingsJson(sink_.Settings()));
  });
  server->Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
    auto parsed = ParseControlRequest(req.body);
    if (!parsed.ok()) return ReplyJson(res, 400, json::Json{{"error", parsed.error()}});
    if (Status s = sink_.Apply(*parsed); !s.ok()) {
      return ReplyJson(res, 400, json::Json{{"error", s.error()}});
    }
    ReplyJson(res, 200, SettingsJson(sink_.Settings()));
  });

  // Both branches report failure as a value below 1: bind_to_any_port returns -1, and a failed
  // fixed bind leaves the initial 0.
  int bound = 0;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
  } else if (server->bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) return Error{"cannot listen on 127.0.0.1:" + std::to_string(port)};

  httplib::Server* raw = server.get();
  finished_ = false;
  thread_ = std::thread([this, raw] {
    raw->listen_after_bind();
    finished_ = true;
  });
  // stop() only takes effect once the loop runs, so Start returns after it does.
  while (!raw->is_running() && !finished_) std::this_thread::yield();
  server_ = std::move(server);
  return bound;
}

void ControlServer::Stop() {
  std::lock_guard lock(mu_);
  if (!server_) return;
  // The listener thread uses the server through a raw pointer, so it has to be joined before reset
  // frees the object.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace k3::sink
