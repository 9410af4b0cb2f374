#pragma once

// What the local HTTP API's handlers see and answer, independent of the server library.

#include <functional>
#include <map>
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

// One entry of a route table: matched on the method and the exact path.
struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

}  // namespace k3::http
