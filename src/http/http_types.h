#pragma once

// What the local HTTP API's handlers see and answer, independent of the server library.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace k3::http {

inline constexpr char kJsonType[] = "application/json; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";

// Thread-compatible: one request, read by one handler.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query string
  // Query parameters, decoded; a key given twice keeps its first value.
  std::map<std::string, std::string> query;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string remote;  // peer address, "ip:port"
  // Whether the request came in on the loopback listener (as opposed to one reachable from
  // the network); set by the server from how the listener was opened.
  bool loopback_listener = false;

  // The query parameter's value; empty when absent.
  std::string Query(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  }
  bool HasQuery(const std::string& key) const { return query.count(key) != 0; }
};

struct Response {
  int status = 200;
  std::string content_type = kTextType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers

  static Response Json(int status, std::string body) {
    return Response{status, kJsonType, std::move(body), {}};
  }
  static Response Text(int status, std::string body) {
    return Response{status, kTextType, std::move(body), {}};
  }
};

// A handler runs on a worker task of the server; it may block (a forwarding call, a profile).
using Handler = std::function<Response(const Request&)>;

// Thread-safe. Hands the answer of a deferred handler back to the server, from any thread.
// Copies share one answer: the first call sends it and later calls do nothing. When the last
// copy goes without having been called, the request answers 500, so that no request waits
// forever on an answer that was forgotten.
class Responder {
 public:
  explicit Responder(std::function<void(Response)> send)
      : state_(std::make_shared<State>(std::move(send))) {}

  void operator()(Response response) const {
    if (!state_->answered.exchange(true)) state_->send(std::move(response));
  }

 private:
  struct State {
    explicit State(std::function<void(Response)> s) : send(std::move(s)) {}
    ~State() {
      if (!answered.load()) send(Response{500, "", "", {}});
    }
    std::function<void(Response)> send;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

// A handler that starts its work and answers later through the responder, so that no worker
// is held while it waits (a forwarding call in flight). It runs on a worker task like a
// Handler; the request stays valid until the handler returns, whenever the answer comes.
using DeferredHandler = std::function<void(const Request&, Responder)>;

// One entry of a route table: matched on the method and the exact path.
struct Route {
  std::string method;
  std::string path;
  Handler handler;
  // When set, the server runs this one instead of `handler`; `handler` must give the same
  // answers, in place, for callers that want one (tests, wrappers).
  DeferredHandler deferred = nullptr;
};

}  // namespace k3::http
