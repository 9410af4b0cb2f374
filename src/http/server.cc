#include "http/server.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/elastic_pool.h"
#include "http/body_budget.h"
#include "http/net_loop.h"
#include "http/server_fault.h"
#include "http/server_listen.h"
#include "log/logger.h"

namespace k3::http {
namespace detail {
namespace {

constexpr char kNotFoundBody[] = "404 page not found";
constexpr char kTooLargeBody[] = "request body too large";
// A chunked body that grows past this gets room for the largest body the server takes.
constexpr size_t kChunkedReserveFrom = size_t{1} << 20;
constexpr char kOverBudgetBody[] = "too many request bodies in progress, try again later";

// What the library's handle on one connection carries between requests: the target of the
// request being read, as received (the library hands the handler only the decoded path).
struct ConnectionState {
  std::string target;
};

// One request from its head to its answer. Created on the first call of the access handler,
// deleted when the library reports the request complete. While a handler runs the connection
// is suspended, so the network thread does not touch the exchange and the worker owns it.
struct Exchange {
  // kRefused: a chunked body passed the limit and 413 went out on the socket; the rest of the
  // body is read and dropped until the client stops or closes.
  enum class Phase { kReading, kTooLarge, kRefused, kOverBudget, kAnswered };
  Exchange(BodyBudget& b) : budget(b) {}
  ~Exchange() { budget.Give(charged); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Charges `n` more body bytes to the server's budget; false when they do not fit.
  bool Charge(size_t n) {
    if (!budget.TryTake(n)) return false;
    charged += n;
    return true;
  }

  BodyBudget& budget;
  size_t charged = 0;  // body bytes of this request counted in `budget`
  MHD_Connection* connection = nullptr;
  Phase phase = Phase::kReading;
  Request request;
  std::string target;                // path and query as received
  std::string version;               // "HTTP/1.1"
  const Route* route = nullptr;  // null: no route
  size_t body_seen = 0;
  Response response;  // set by whoever answers, before it resumes the connection
  // A deferred handler's request is resumed when both its handler has returned and its answer
  // is set, whichever comes last: each of the two takes one off.
  std::atomic<int> deferred_holds{0};
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string PeerAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr* addr = info->client_addr;
  if (addr->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    return JoinHostPort(text, ntohs(v4->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    return JoinHostPort(text, ntohs(v6->sin6_port));
  }
  return "";
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(cls);
  std::string name = Lower(key != nullptr ? key : "");
  std::string text = value != nullptr ? value : "";
  auto [it, inserted] = headers->emplace(name, text);
  // A repeated header is one list-valued header.
  if (!inserted) it->second += ", " + text;
  return MHD_YES;
}

MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::map<std::string, std::string>*>(cls);
  query->emplace(key != nullptr ? key : "", value != nullptr ? value : "");  // first one wins
  return MHD_YES;
}

void FreeBody(void* cls) { delete static_cast<std::string*>(cls); }

// An answer given before the body was read: the connection cannot be reused.
Response Closing(Response response) {
  response.headers.emplace_back("Connection", "close");
  return response;
}

// Writes a whole answer to the connection's socket at once, past the library, and ends the
// sending side (FIN), so that the client sees it while it is still sending a body: the library
// takes no answer once a body is being read. The answer is a few hundred bytes, well within an
// empty socket buffer; false when it could not be written whole.
bool SendRefusalNow(MHD_Connection* connection, int status, std::string_view reason,
                    std::string_view body) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return false;
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: {}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n{}",
      status, reason, body.size(), body);
  const ssize_t n = ::send(info->connect_fd, answer.data(), answer.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(info->connect_fd, SHUT_WR);
  return n == static_cast<ssize_t>(answer.size());
}

MHD_Result QueueResponse(MHD_Connection* connection, Response response) {
  auto* body = new std::string(std::move(response.body));
  MHD_Response* reply = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), &FreeBody, body);
  if (reply == nullptr) {
    delete body;
    return MHD_NO;
  }
  if (!response.content_type.empty()) {
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
  }
  for (const auto& [name, value] : response.headers) {
    // The library refuses names and values with line breaks; such a header is dropped.
    if (MHD_add_response_header(reply, name.c_str(), value.c_str()) != MHD_YES) {
      log::WARNF("[http][server] dropped response header {}", name);
    }
  }
  MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned int>(response.status), reply);
  MHD_destroy_response(reply);
  return queued;
}

// The library's diagnostics. The most recent one of the calling thread is kept so that a
// failed start can say why.
thread_local std::string last_library_message;

void LogLibraryMessage(void*, const char* format, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, ap);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  last_library_message = message;
  // Most of these are caused by clients (malformed requests, resets), so they stay at debug
  // level where a remote peer cannot flood the log.
  log::DEBUGF("[http][server] {}", message);
}

std::string CurrentExceptionText() {
  std::string type = "unknown exception";
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* readable = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
    type = status == 0 && readable != nullptr ? readable : info->name();
    std::free(readable);
  }
  try {
    throw;
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

}  // namespace

class ServerCore;

// What the library hands back on every call for one listener.
struct Listener {
  ServerCore* core;
  bool loopback;
};

class ServerCore {
 public:
  ServerCore(std::vector<Route> routes, NetLoop& loop, Clock& clock, ServerOptions options)
      : routes_(std::move(routes)),
        options_(options),
        clock_(clock),
        budget_(options.max_inflight_body_bytes),
        loop_(loop),
        pool_(ElasticPoolOptions{options.worker_name, static_cast<size_t>(std::max(options.workers, 1)),
                                 static_cast<size_t>(std::max(options.keep_workers, 0)),
                                 options.worker_idle}) {
    for (const Route& route : routes_) {
      table_.emplace(Key(route.method, route.path), &route);
      std::string& allow = allowed_[route.path];
      allow += (allow.empty() ? "" : ", ") + route.method;
      if (route.method == "GET" && Find("HEAD", route.path) == nullptr) allow += ", HEAD";
    }
  }
  ~ServerCore() { Stop(); }

  Status Listen(const std::string& ip, int port, int* bound_port, ListenerKind kind);
  void Stop();
  uint64_t AnswersLost() const { return answers_lost_.load(std::memory_order_relaxed); }

 private:
  static std::string Key(const std::string& method, const std::string& path) {
    return method + ' ' + path;
  }
  const Route* Find(const std::string& method, const std::string& path) const {
    auto it = table_.find(Key(method, path));
    return it == table_.end() ? nullptr : it->second;
  }
  // The route that answers `method` on `path`: HEAD is served by the GET route (the library
  // sends its headers without the body) unless a HEAD route of its own exists.
  const Route* Serving(const std::string& method, const std::string& path) const {
    const Route* route = Find(method, path);
    if (route == nullptr && method == "HEAD") route = Find("GET", path);
    return route;
  }

  // Library callbacks; `cls` is the ServerCore.
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, const char* upload_data,
                           size_t* upload_data_size, void** con_cls);
  static void Completed(void* cls, MHD_Connection* connection, void** con_cls,
                        MHD_RequestTerminationCode toe);
  static void ConnectionEvent(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode toe);
  static void* RequestTarget(void* cls, const char* uri, MHD_Connection* connection);

  Exchange* Begin(MHD_Connection* connection, const char* url, const char* method,
                  const char* version, bool loopback);
  MHD_Result Dispatch(Exchange* exchange);
  MHD_Result AnswerUnrouted(Exchange* exchange);
  void Run(Exchange* exchange);
  // Writes the report of the handler's exception being handled to standard error.
  void ReportFault(const Exchange& exchange) const;
  // Hands the exchange, its response set, back to the network thread, which sends the answer;
  // from here on the exchange is not ours.
  void Resume(Exchange* exchange);
  // Runs a deferred handler; it answers through its responder whenever its work ends.
  void RunDeferred(Exchange* exchange);
  void ReleaseDeferred(Exchange* exchange);

  const std::vector<Route> routes_;
  const ServerOptions options_;
  Clock& clock_;  // the time stamp of fault reports
  // "METHOD path" -> route, pointing into routes_; immutable after construction.
  std::unordered_map<std::string, const Route*> table_;
  // path -> the methods its routes take ("GET, HEAD", "POST"), for the Allow header of an
  // answer to another method; immutable after construction.
  std::unordered_map<std::string, std::string> allowed_;
  BodyBudget budget_;
  // Drives the daemons; shared with the other servers of the agent.
  NetLoop& loop_;
  // Runs the handlers. Handlers may block for long (a forwarding call up to its time-out, a CPU
  // profile over many seconds), so they never run on the network thread. The pool's queue
  // needs no bound of its own: each queued task belongs to a suspended connection, and
  // connections are capped.
  ElasticPool pool_;
  // Answers whose connection ended before they were written whole.
  std::atomic<uint64_t> answers_lost_{0};

  std::mutex deferred_mu_;  // guards deferred_ (the waits of Stop() use deferred_done_)
  std::condition_variable deferred_done_;
  // Deferred handlers started and not yet answered: their connections are suspended, so the
  // library must not stop before they answer.
  size_t deferred_ = 0;

  std::mutex mu_;  // guards daemons_, listeners_ and stopped_
  std::vector<MHD_Daemon*> daemons_;
  // One per Listen(); kept until the server is destroyed (the library holds pointers to them).
  std::vector<std::unique_ptr<Listener>> listeners_;
  bool stopped_ = false;
};

Status ServerCore::Listen(const std::string& ip, int port, int* bound_port, ListenerKind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return Error{"listen tcp " + JoinHostPort(ip, port) + ": server stopped"};
  auto socket = OpenListenSocket(ip, port);
  if (!socket.ok()) return Error{socket.error()};

  // No thread of the library's own: the process's network thread drives it (net_loop.h).
  unsigned int flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  last_library_message.clear();
  auto listener = std::make_unique<Listener>(Listener{this, kind == ListenerKind::kLoopback});
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &ServerCore::Access, listener.get(), MHD_OPTION_EXTERNAL_LOGGER,
      &LogLibraryMessage, nullptr, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(socket->fd),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(options_.max_head_bytes),
      MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(options_.max_connections > 0 ? options_.max_connections : 1),
      MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned int>(options_.idle_timeout_seconds > 0 ? options_.idle_timeout_seconds
                                                                  : 0),
      MHD_OPTION_NOTIFY_COMPLETED, &ServerCore::Completed, this, MHD_OPTION_NOTIFY_CONNECTION,
      &ServerCore::ConnectionEvent, this, MHD_OPTION_URI_LOG_CALLBACK, &ServerCore::RequestTarget,
      this, MHD_OPTION_END);
  if (daemon == nullptr) {
    // The socket is left open: whether the library already closed it on this path is not
    // specified, and closing a descriptor twice could close someone else's.
    std::string why =
        last_library_message.empty() ? "cannot start the HTTP server" : last_library_message;
    return Error{"listen tcp " + JoinHostPort(ip, socket->port) + ": " + why};
  }
  if (Status driven = loop_.Add(daemon); !driven.ok()) {
    MHD_stop_daemon(daemon);  // closes the listening socket too
    return Error{"listen tcp " + JoinHostPort(ip, socket->port) + ": " + driven.error()};
  }
  daemons_.push_back(daemon);
  listeners_.push_back(std::move(listener));
  if (bound_port != nullptr) *bound_port = socket->port;
  return Status::Ok();
}

void ServerCore::Stop() {
  std::vector<MHD_Daemon*> daemons;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    daemons.swap(daemons_);
  }
  // The library must not be stopped while a connection is suspended: first let every handler
  // finish (each resumes its connection), and make the network thread answer new requests
  // itself from now on; then wait for the deferred answers (their calls end by their
  // deadlines).
  pool_.Stop();
  {
    std::unique_lock<std::mutex> lock(deferred_mu_);
    deferred_done_.wait(lock, [this] { return deferred_ == 0; });
  }
  for (MHD_Daemon* daemon : daemons) {
    loop_.Remove(daemon);
    MHD_stop_daemon(daemon);
  }
}

void* ServerCore::RequestTarget(void*, const char* uri, MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info != nullptr && info->socket_context != nullptr) {
    static_cast<ConnectionState*>(info->socket_context)->target = uri != nullptr ? uri : "";
  }
  // Nothing per request is created here: requests the library refuses before the access
  // handler sees them are never reported complete, so anything made here could leak.
  return nullptr;
}

void ServerCore::ConnectionEvent(void*, MHD_Connection*, void** socket_context,
                                 MHD_ConnectionNotificationCode toe) {
  if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
    *socket_context = new ConnectionState();
  } else if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
    delete static_cast<ConnectionState*>(*socket_context);
    *socket_context = nullptr;
  }
}

void ServerCore::Completed(void* cls, MHD_Connection*, void** con_cls,
                           MHD_RequestTerminationCode toe) {
  auto* exchange = static_cast<Exchange*>(*con_cls);
  if (exchange != nullptr && exchange->phase == Exchange::Phase::kAnswered &&
      toe != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    static_cast<ServerCore*>(cls)->answers_lost_.fetch_add(1, std::memory_order_relaxed);
  }
  delete exchange;
  *con_cls = nullptr;
}

Exchange* ServerCore::Begin(MHD_Connection* connection, const char* url, const char* method,
                            const char* version, bool loopback) {
  auto* exchange = new Exchange(budget_);
  exchange->connection = connection;
  exchange->version = version != nullptr ? version : "";
  Request& request = exchange->request;
  request.method = method != nullptr ? method : "";
  request.path = url != nullptr ? url : "";
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery, &request.query);
  request.remote = PeerAddress(connection);
  request.loopback_listener = loopback;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info != nullptr && info->socket_context != nullptr) {
    exchange->target = std::move(static_cast<ConnectionState*>(info->socket_context)->target);
  }
  if (exchange->target.empty()) exchange->target = request.path;
  exchange->route = Serving(request.method, request.path);
  return exchange;
}

MHD_Result ServerCore::Access(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* upload_data,
                              size_t* upload_data_size, void** con_cls) {
  auto* listener = static_cast<Listener*>(cls);
  ServerCore* core = listener->core;
  auto* exchange = static_cast<Exchange*>(*con_cls);
  const size_t max_body = core->options_.max_body_bytes;

  // First call: the head has been read.
  if (exchange == nullptr) {
    exchange = core->Begin(connection, url, method, version, listener->loopback);
    *con_cls = exchange;
    auto length = exchange->request.headers.find("content-length");
    if (length != exchange->request.headers.end()) {
      errno = 0;
      char* end = nullptr;
      unsigned long long declared = std::strtoull(length->second.c_str(), &end, 10);
      if (errno == 0 && end != length->second.c_str() && declared > max_body) {
        // Refused before reading any of it; the library closes the connection afterwards
        // since the unread body cannot be skipped.
        exchange->phase = Exchange::Phase::kTooLarge;
        return QueueResponse(connection, Closing(Response::Text(413, kTooLargeBody)));
      }
      // The whole announced body is charged before any of it is read.
      if (errno == 0 && end != length->second.c_str() && declared > 0 &&
          exchange->route != nullptr && !exchange->Charge(static_cast<size_t>(declared))) {
        exchange->phase = Exchange::Phase::kOverBudget;
        return QueueResponse(connection, Closing(Response::Text(503, kOverBudgetBody)));
      }
      // One allocation of the announced size: growing by appends would hold up to half as
      // much again while the string moves.
      if (exchange->charged > 0) exchange->request.body.reserve(exchange->charged);
    }
    return MHD_YES;
  }

  // The handler has finished and resumed the connection.
  if (exchange->phase == Exchange::Phase::kAnswered) {
    return QueueResponse(connection, std::move(exchange->response));
  }

  // A piece of the body.
  if (*upload_data_size != 0) {
    size_t n = *upload_data_size;
    *upload_data_size = 0;
    exchange->body_seen += n;
    if (exchange->phase == Exchange::Phase::kRefused) {
      // What the client sends after the refusal is dropped; one that goes on for as long again
      // as the limit is cut off.
      return exchange->body_seen - max_body > max_body ? MHD_NO : MHD_YES;
    }
    if (exchange->body_seen > max_body) {
      // Only a body without a declared length (chunked) gets here. The library takes no answer
      // while a body is being read, so 413 goes out on the socket at once, the body held so far
      // is freed, and the connection closes when the client stops (or at its end). Should the
      // socket not take the answer, the body is read and dropped and 413 answered at its end.
      std::string().swap(exchange->request.body);
      exchange->budget.Give(exchange->charged);
      exchange->charged = 0;
      exchange->phase =
          SendRefusalNow(connection, 413, "Request Entity Too Large", kTooLargeBody)
              ? Exchange::Phase::kRefused
              : Exchange::Phase::kTooLarge;
      return MHD_YES;
    }
    if (exchange->phase == Exchange::Phase::kTooLarge) {
      return exchange->body_seen - max_body > max_body ? MHD_NO : MHD_YES;
    }
    // The body of a request without a route is not kept, nor the rest of one that went over
    // the budget.
    if (exchange->route == nullptr || exchange->phase == Exchange::Phase::kOverBudget) {
      return MHD_YES;
    }
    // A body sent in chunks is charged as it arrives (an announced one is charged already).
    const size_t held = exchange->request.body.size() + n;
    if (held > exchange->charged && !exchange->Charge(held - exchange->charged)) {
      exchange->phase = Exchange::Phase::kOverBudget;
      std::string().swap(exchange->request.body);
      return MHD_YES;
    }
    std::string& body = exchange->request.body;
    if (body.size() + n > body.capacity() && body.capacity() >= kChunkedReserveFrom) {
      // A chunked body past its first MiB gets room for the largest body at once: growing by
      // doubling would copy it again and again and hold half as much again while it moves;
      // room never written costs no memory.
      body.reserve(max_body);
    }
    body.append(upload_data, n);
    return MHD_YES;
  }

  // The whole request has been read.
  if (exchange->phase == Exchange::Phase::kRefused) return MHD_NO;  // answered already: close
  if (exchange->phase == Exchange::Phase::kTooLarge) {
    return QueueResponse(connection, Response::Text(413, kTooLargeBody));
  }
  if (exchange->phase == Exchange::Phase::kOverBudget) {
    return QueueResponse(connection, Closing(Response::Text(503, kOverBudgetBody)));
  }
  if (exchange->route == nullptr) return core->AnswerUnrouted(exchange);
  return core->Dispatch(exchange);
}

MHD_Result ServerCore::Dispatch(Exchange* exchange) {
  MHD_Connection* connection = exchange->connection;
  bool queued = pool_.Submit([this, exchange] { Run(exchange); },
                             [connection] { MHD_suspend_connection(connection); });
  if (queued) return MHD_YES;
  // Stopping: the workers are gone.
  return QueueResponse(connection, Response::Text(503, "server stopping"));
}

MHD_Result ServerCore::AnswerUnrouted(Exchange* exchange) {
  const Request& request = exchange->request;
  const std::string& path = request.path;
  std::string other;
  if (path.size() > 1 && path.back() == '/') {
    other = path.substr(0, path.size() - 1);
  } else if (!path.empty() && path.back() != '/') {
    other = path + "/";
  }
  if (!other.empty() && Serving(request.method, other) != nullptr) {
    auto query = exchange->target.find('?');
    std::string location =
        query == std::string::npos ? other : other + exchange->target.substr(query);
    const bool get = request.method == "GET" || request.method == "HEAD";
    Response redirect{get ? 301 : 307, "", "", {{"Location", location}}};
    return QueueResponse(exchange->connection, std::move(redirect));
  }
  Response not_found = Response::Text(404, kNotFoundBody);
  // A known path asked with another method: still 404, saying which methods it takes.
  if (auto allow = allowed_.find(path); allow != allowed_.end()) {
    not_found.headers.emplace_back("Allow", allow->second);
  }
  return QueueResponse(exchange->connection, std::move(not_found));
}

void ServerCore::ReportFault(const Exchange& exchange) const {
  std::string report = FaultReport(clock_.Now(), exchange.request, exchange.target,
                                   exchange.version, CurrentExceptionText(), CaptureStack(0));
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

void ServerCore::Run(Exchange* exchange) {
  if (exchange->route->deferred) return RunDeferred(exchange);
  Response response;
  try {
    response = exchange->route->handler(exchange->request);
  } catch (...) {
    ReportFault(*exchange);
    response = Response{500, "", "", {}};
  }
  exchange->response = std::move(response);
  Resume(exchange);
}

void ServerCore::RunDeferred(Exchange* exchange) {
  {
    std::lock_guard<std::mutex> lock(deferred_mu_);
    ++deferred_;
  }
  exchange->deferred_holds.store(2);
  Responder responder([this, exchange](Response response) {
    exchange->response = std::move(response);
    ReleaseDeferred(exchange);
  });
  try {
    exchange->route->deferred(exchange->request, responder);
  } catch (...) {
    ReportFault(*exchange);
    responder(Response{500, "", "", {}});  // nothing when the handler had answered already
  }
  ReleaseDeferred(exchange);
}

void ServerCore::ReleaseDeferred(Exchange* exchange) {
  if (exchange->deferred_holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Resume(exchange);
  std::lock_guard<std::mutex> lock(deferred_mu_);
  if (--deferred_ == 0) deferred_done_.notify_all();
}

void ServerCore::Resume(Exchange* exchange) {
  exchange->phase = Exchange::Phase::kAnswered;
  MHD_resume_connection(exchange->connection);  // from here on the exchange is not ours
  loop_.Wake();
}

}  // namespace detail

HttpServer::HttpServer(std::vector<Route> routes, NetLoop& loop, Clock& clock,
                       ServerOptions options)
    : core_(std::make_unique<detail::ServerCore>(std::move(routes), loop, clock, options)) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen(const std::string& ip, int port, int* bound_port, ListenerKind kind) {
  return core_->Listen(ip, port, bound_port, kind);
}

void HttpServer::Stop() { core_->Stop(); }

uint64_t HttpServer::AnswersLost() const { return core_->AnswersLost(); }

}  // namespace k3::http
