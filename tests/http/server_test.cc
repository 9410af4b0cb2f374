// The HTTP server core against real listeners on 127.0.0.1, driven over raw sockets so that
// the tests control exactly what goes on the wire (huge heads, chunked bodies, idle
// connections).

#include "http/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server_fault.h"
#include "http/server_listen.h"
#include "testutil/eventually.h"
#include "testutil/thread_names.h"

namespace k3::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// How long to wait for what normally takes milliseconds.
constexpr auto kWait = std::chrono::seconds(30);

// ---- A minimal HTTP/1.1 client over one socket ----

struct Reply {
  int status = 0;  // 0: the connection closed (or timed out) before a whole answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class Client {
 public:
  explicit Client(int port, const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Closes with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd_);
    fd_ = -1;
  }

  // Sends everything; false when the peer closed or reset.
  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one answer (Content-Length framed, as every answer of this server is); the answer to
  // a HEAD request (`head_only`) has no body whatever its Content-Length says.
  Reply Read(std::chrono::milliseconds limit = kWait, bool head_only = false) {
    Reply reply;
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return reply;
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return reply;
    int status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end;
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers[name] = value;
      }
      pos = next;
    }
    size_t length = 0;
    if (auto it = reply.headers.find("content-length");
        it != reply.headers.end() && !head_only) {
      length = std::stoul(it->second);
    }
    while (buf_.size() < length) {
      if (!Fill(deadline)) return reply;
    }
    reply.body = buf_.substr(0, length);
    buf_.erase(0, length);
    reply.status = status;
    return reply;
  }

  Reply Get(const std::string& target, const std::string& extra_headers = "") {
    return Call("GET", target, "", extra_headers);
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body,
             const std::string& extra_headers = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
    if (!body.empty() || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    if (!Send(req)) return Reply{};
    return Read(kWait, method == "HEAD");
  }

  // True when the server closes the connection (end of stream or reset) within `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof(c), 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c[65536];
    ssize_t n = ::recv(fd_, c, sizeof(c), 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// ---- Fixture ----

Response Echo(const Request& r) { return Response::Text(200, r.method + " " + r.path); }

class ServerTest : public ::testing::Test {
 protected:
  // Starts `server_` on 127.0.0.1 with a system-chosen port.
  void Start(std::vector<Route> routes, ServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(std::move(routes), loop_, SystemClock(), options);
    Status st = server_->Listen("127.0.0.1", 0, &port_);
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  NetLoop loop_{kNetThreadName};  // outlives server_
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// ---- Routing and common behaviour ----

TEST_F(ServerTest, RoutesNotFoundAndTrailingSlashRedirects) {
  Start({
      {"GET", "/api/config", Echo},
      {"POST", "/api/update", Echo},
      {"GET", "/debug/pprof/", Echo},
      {"GET", "/api/json",
       [](const Request&) {
         Response r = Response::Json(201, R"({"a":1})");
         r.headers.push_back({"X-Extra", "yes"});
         return r;
       }},
  });
  struct Case {
    std::string method, target;
    int status;
    std::string body;      // checked when status is not a redirect
    std::string location;  // checked for redirects
    std::string allow = "";  // the Allow header of a 404
  };
  const std::vector<Case> cases = {
      {"GET", "/api/config", 200, "GET /api/config", ""},
      {"POST", "/api/update", 200, "POST /api/update", ""},
      {"GET", "/debug/pprof/", 200, "GET /debug/pprof/", ""},
      // Unknown paths, and known paths with another method.
      {"GET", "/nothing", 404, "404 page not found", ""},
      {"POST", "/api/config", 404, "404 page not found", "", "GET, HEAD"},
      {"GET", "/api/update", 404, "404 page not found", "", "POST"},
      {"HEAD", "/api/update", 404, "", "", "POST"},
      // HEAD is served by the GET route, without the body.
      {"HEAD", "/api/config", 200, "", ""},
      {"HEAD", "/api/config/", 301, "", "/api/config"},
      {"GET", "/", 404, "404 page not found", ""},
      {"GET", "/api/config/x", 404, "404 page not found", ""},
      // One trailing slash either way: 301 for GET, 307 otherwise; the query is kept.
      {"GET", "/api/config/", 301, "", "/api/config"},
      {"GET", "/api/config/?a=1&b=%20", 301, "", "/api/config?a=1&b=%20"},
      {"GET", "/debug/pprof", 301, "", "/debug/pprof/"},
      {"POST", "/api/update/", 307, "", "/api/update"},
      // A slash away from a route of another method only is not a route.
      {"POST", "/api/config/", 404, "404 page not found", ""},
      {"GET", "/api/config//", 404, "404 page not found", ""},
  };
  Client c(port_);  // one keep-alive connection for all of them
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    Reply r = c.Call(k.method, k.target, "");
    ASSERT_EQ(r.status, k.status);
    if (k.status == 301 || k.status == 307) {
      EXPECT_EQ(r.headers["location"], k.location);
    } else {
      EXPECT_EQ(r.body, k.body);
      EXPECT_EQ(r.headers["content-type"], kTextType);
      EXPECT_EQ(r.headers["allow"], k.allow);
    }
  }
  // The answer to HEAD carries the GET answer's headers, its length included, and no body: the
  // next answer on the connection follows at once.
  Reply head = c.Call("HEAD", "/api/json", "");
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.headers["content-length"], "7");
  EXPECT_EQ(head.headers["content-type"], kJsonType);
  EXPECT_EQ(head.headers["x-extra"], "yes");
  Reply json = c.Get("/api/json");
  EXPECT_EQ(json.status, 201);
  EXPECT_EQ(json.body, R"({"a":1})");
  EXPECT_EQ(json.headers["content-type"], kJsonType);
  EXPECT_EQ(json.headers["x-extra"], "yes");
}

TEST_F(ServerTest, RequestCarriesDecodedQueryLowerCaseHeadersBodyAndPeer) {
  std::promise<Request> seen;
  Start({{"POST", "/in", [&](const Request& r) {
            seen.set_value(r);
            return Response::Text(200, "ok");
          }}});
  Client c(port_);
  Reply r = c.Call("POST", "/in?a=1%202&b=x+y&a=second&flag&c=%E4%B8%AD", "the body",
                   "X-Custom-Name: Value One\r\nAccept: a\r\nAccept: b\r\n");
  ASSERT_EQ(r.status, 200);
  Request req = seen.get_future().get();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/in");
  const std::map<std::string, std::string> want_query = {
      {"a", "1 2"}, {"b", "x y"}, {"flag", ""}, {"c", "中"}};
  EXPECT_EQ(req.query, want_query);
  EXPECT_TRUE(req.HasQuery("flag"));
  EXPECT_EQ(req.headers["x-custom-name"], "Value One");
  EXPECT_EQ(req.headers["accept"], "a, b");
  EXPECT_EQ(req.headers["host"], "127.0.0.1");
  EXPECT_EQ(req.body, "the body");
  EXPECT_THAT(req.remote, StartsWith("127.0.0.1:"));
}

TEST_F(ServerTest, ChunkedBodyIsCollectedWhole) {
  Start({{"POST", "/in", [](const Request& r) { return Response::Text(200, r.body); }}});
  Client c(port_);
  ASSERT_TRUE(
      c.Send("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world");
}

// ---- Faults ----

TEST_F(ServerTest, ThrowingHandlerAnswers500ReportsAndServerGoesOn) {
  Start({
      {"GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("kaput"); }},
      {"GET", "/odd", [](const Request&) -> Response { throw 42; }},
      {"GET", "/fine", Echo},
  });
  ::testing::internal::CaptureStderr();
  Client c(port_);
  Reply boom = c.Get("/boom?x=1", "Authorization: Bearer s3cret\r\nToken: t0k3n\r\nX-Id: 7\r\n");
  Reply odd = c.Get("/odd");
  Reply fine = c.Get("/fine");
  std::string report = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_EQ(odd.status, 500);
  EXPECT_EQ(fine.status, 200) << "the same connection still serves";
  EXPECT_EQ(Client(port_).Get("/fine").status, 200) << "new connections are still served";

  EXPECT_THAT(report, HasSubstr("handler fault: std::runtime_error: kaput"));
  EXPECT_THAT(report, HasSubstr("GET /boom?x=1 HTTP/1.1\n"));
  EXPECT_THAT(report, HasSubstr("authorization: *\n"));
  EXPECT_THAT(report, HasSubstr("token: *\n"));
  EXPECT_THAT(report, HasSubstr("x-id: 7\n"));
  EXPECT_THAT(report, Not(HasSubstr("s3cret")));
  EXPECT_THAT(report, Not(HasSubstr("t0k3n")));
  EXPECT_THAT(report, HasSubstr("stack:\n  #0 "));
  EXPECT_THAT(report, HasSubstr("handler fault: int\n"));
}

TEST(FaultReportTest, LayoutAndMasking) {
  Request req;
  req.method = "POST";
  req.headers = {{"authorization", "Basic abc"}, {"content-type", "application/json"}};
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 10;
  tm.tm_isdst = -1;
  auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(1234);
  EXPECT_EQ(FaultReport(when, req, "/api/upload", "HTTP/1.1", "std::logic_error: bad",
                        {"frame a", "frame b"}),
            "[2024-05-01 10:00:00.001234] [http] handler fault: std::logic_error: bad\n"
            "POST /api/upload HTTP/1.1\n"
            "authorization: *\n"
            "content-type: application/json\n"
            "\n"
            "stack:\n"
            "  #0 frame a\n"
            "  #1 frame b\n");
  EXPECT_TRUE(IsSecretHeader("Authorization"));
  EXPECT_TRUE(IsSecretHeader("TOKEN"));
  EXPECT_FALSE(IsSecretHeader("x-token"));
}

// ---- Limits ----

TEST_F(ServerTest, BodyOverLimitAnswers413) {
  ServerOptions opt;
  opt.max_body_bytes = 1024;
  std::atomic<int> calls{0};
  Start({{"POST", "/in",
          [&](const Request& r) {
            ++calls;
            return Response::Text(200, std::to_string(r.body.size()));
          }}},
        opt);
  {
    Client c(port_);
    Reply at_limit = c.Call("POST", "/in", std::string(1024, 'a'));
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.body, "1024");
  }
  {
    // Declared length over the limit: refused before the body is read.
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 413);
  }
  {
    // Also for a path without a route: the limit protects the server, not the handlers.
    Client c(port_);
    EXPECT_EQ(c.Call("POST", "/nowhere", std::string(4096, 'a')).status, 413);
  }
  for (bool ended : {false, true}) {
    // No declared length: refused as soon as the chunks pass the limit, whether or not the
    // client goes on to the end of its body, and the connection is closed.
    SCOPED_TRACE(ended ? "whole body sent" : "body left unfinished");
    Client c(port_);
    std::string req = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) req += "200\r\n" + std::string(512, 'b') + "\r\n";
    if (ended) req += "0\r\n\r\n";
    ASSERT_TRUE(c.Send(req));
    Reply refused = c.Read();
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "request body too large");
    EXPECT_EQ(refused.headers["connection"], "close");
    EXPECT_TRUE(c.ClosedWithin(kWait));
  }
  {
    // A chunked body that goes on far beyond the limit is cut off.
    Client c(port_);
    std::string req = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 8; ++i) req += "200\r\n" + std::string(512, 'b') + "\r\n";
    c.Send(req);  // the server may close before all of it is taken
    EXPECT_TRUE(c.ClosedWithin(kWait));
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Client(port_).Call("POST", "/in", "x").status, 200);
}

TEST_F(ServerTest, BodiesHeldAtOnceStayWithinTheServersBudget) {
  ServerOptions opt;
  opt.max_inflight_body_bytes = 1000;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> held{0};
  Start({{"POST", "/hold",
          [&](const Request& r) {
            if (held++ == 0) {
              entered.set_value();
              released.wait();
            }
            return Response::Text(200, std::to_string(r.body.size()));
          }}},
        opt);

  // One request holds 600 bytes of the budget while its handler runs.
  auto first = std::async(std::launch::async, [&] {
    Client c(port_);
    return c.Call("POST", "/hold", std::string(600, 'a'));
  });
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);

  {
    // Another 600 would go over: refused before its body is read, and the connection closed.
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n"));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.ClosedWithin(kWait));
  }
  {
    // The same in chunks: refused once the pieces pass what is left.
    Client c(port_);
    std::string req = "POST /hold HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) req += "100\r\n" + std::string(256, 'b') + "\r\n";
    req += "0\r\n\r\n";
    ASSERT_TRUE(c.Send(req));
    EXPECT_EQ(c.Read().status, 503);
    EXPECT_TRUE(c.ClosedWithin(kWait));
  }
  // What fits is still served, and requests without a body are not affected.
  EXPECT_EQ(Client(port_).Call("POST", "/hold", std::string(400, 'c')).body, "400");
  EXPECT_EQ(Client(port_).Get("/nowhere").status, 404);

  release.set_value();
  EXPECT_EQ(first.get().body, "600");
  // The finished requests gave their share back.
  EXPECT_EQ(Client(port_).Call("POST", "/hold", std::string(1000, 'd')).body, "1000");
}

TEST_F(ServerTest, HugeHeadIsRefusedAndServerGoesOn) {
  Start({{"GET", "/ok", Echo}});  // default limits
  {
    Client c(port_);
    std::string req = "GET /ok HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 256; ++i)
      req += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    req += "\r\n";
    c.Send(req);  // the server may stop reading part way
    Reply r = c.Read();
    // Either a refusal status or a closed connection; never a served request.
    EXPECT_TRUE(r.status == 0 || r.status == 431 || r.status == 413 || r.status == 400) << r.status;
  }
  {
    // A single header line longer than the limit.
    Client c(port_);
    c.Send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'q') + "\r\n\r\n");
    Reply r = c.Read();
    EXPECT_NE(r.status, 200);
  }
  {
    // A head of ordinary size with a few KiB of headers is served.
    Client c(port_);
    Reply r = c.Get("/ok", "Cookie: " + std::string(8 * 1024, 'c') + "\r\n");
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(Client(port_).Get("/ok").status, 200);
}

TEST_F(ServerTest, IdleConnectionIsClosedAfterTimeout) {
  ServerOptions opt;
  opt.idle_timeout_seconds = 1;
  Start({{"GET", "/ok", Echo}}, opt);
  Client idle(port_);
  ASSERT_EQ(idle.Get("/ok").status, 200);
  // Generous bound: this checks that the time-out is applied, not its precision.
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(10)));
  EXPECT_EQ(Client(port_).Get("/ok").status, 200);
}

// ---- Listeners ----

TEST_F(ServerTest, TwoListenersShareOneTable) {
  std::atomic<int> calls{0};
  Start({{"GET", "/n",
          [&](const Request&) { return Response::Text(200, std::to_string(++calls)); }}});
  int second = 0;
  Status st = server_->Listen("127.0.0.2", 0, &second);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(Client(port_).Get("/n").body, "1");
  EXPECT_EQ(Client(second, "127.0.0.2").Get("/n").body, "2");
  EXPECT_EQ(Client(second, "127.0.0.2").Get("/missing").body, "404 page not found");
}

TEST_F(ServerTest, BindFailuresReadLikeListenErrors) {
  Start({{"GET", "/n", Echo}});
  // The same address twice (as when the configured address is the loopback one).
  Status again = server_->Listen("127.0.0.1", port_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
  // A port held by someone else.
  auto other = OpenListenSocket("127.0.0.1", 0);
  ASSERT_TRUE(other.ok()) << other.error();
  HttpServer second({{"GET", "/n", Echo}}, loop_, SystemClock());
  Status taken = second.Listen("127.0.0.1", other->port);
  EXPECT_EQ(taken.error(), "listen tcp 127.0.0.1:" + std::to_string(other->port) +
                               ": bind: address already in use");
  ::close(other->fd);
  Status bad = second.Listen("not-an-ip", 80);
  EXPECT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), StartsWith("listen tcp not-an-ip:80: "));
  // The failed attempts left the first listener serving.
  EXPECT_EQ(Client(port_).Get("/n").status, 200);
}

TEST(ListenErrorTextTest, Formats) {
  EXPECT_EQ(ListenErrorText("1.2.3.4:80", "bind", EADDRNOTAVAIL),
            "listen tcp 1.2.3.4:80: bind: cannot assign requested address");
  EXPECT_EQ(ListenErrorText(JoinHostPort("::1", 8), "listen", EACCES),
            "listen tcp [::1]:8: listen: permission denied");
}

// ---- Concurrency ----

// A handler that blocks until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool AwaitWaiter(int n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Workers start when a request finds every worker busy, so blocked handlers do not stall other
// requests, and end once idle.
TEST_F(ServerTest, BlockingHandlersDoNotStallOthersAndIdleWorkersEnd) {
  Gate gate;
  ServerOptions opt;
  opt.workers = 3;
  opt.keep_workers = 0;
  // Long enough that the third worker is still there when counted right after its answer.
  opt.worker_idle = std::chrono::seconds(1);
  opt.worker_name = "k3-test-http";
  Start({{"GET", "/slow",
          [&](const Request&) {
            gate.Wait();
            return Response::Text(200, "slow");
          }},
         {"GET", "/fast", Echo}},
        opt);
  EXPECT_EQ(testing::ThreadsNamed("k3-test-http"), 0u);
  Client a(port_), b(port_);
  ASSERT_TRUE(a.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.AwaitWaiter(2));
  // Two handlers block: a third request gets a third worker.
  EXPECT_EQ(Client(port_).Get("/fast").status, 200);
  EXPECT_EQ(testing::ThreadsNamed("k3-test-http"), 3u);
  gate.Open();
  for (Client* slow : {&a, &b}) {
    Reply r = slow->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slow");
  }
  EXPECT_TRUE(testing::Eventually([] { return testing::ThreadsNamed("k3-test-http") == 0; },
                                  kWait, std::chrono::milliseconds(5)));
  EXPECT_EQ(Client(port_).Get("/fast").status, 200);
}

// A client that leaves while its handler runs costs neither a worker nor a connection, and
// the lost answer is counted.
TEST_F(ServerTest, ClientLeavingMidHandlerFreesItsWorkerAndIsCounted) {
  Gate gate;
  ServerOptions opt;
  opt.workers = 1;
  Start({{"GET", "/slow",
          [&](const Request&) {
            gate.Wait();
            return Response::Text(200, std::string(1 << 20, 'x'));
          }},
         {"GET", "/fast", Echo}},
        opt);
  {
    Client leaving(port_);
    ASSERT_TRUE(leaving.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate.AwaitWaiter());
    leaving.Reset();  // the peer resets: no orderly close
  }
  gate.Open();
  EXPECT_TRUE(testing::Eventually([&] { return server_->AnswersLost() == 1; }, kWait,
                                  std::chrono::milliseconds(5)));
  // The only worker is free again.
  EXPECT_EQ(Client(port_).Get("/fast").status, 200);
  EXPECT_EQ(server_->AnswersLost(), 1u);
}

TEST_F(ServerTest, StopWaitsForRunningHandler) {
  Gate gate;
  Start({{"GET", "/slow", [&](const Request&) {
            gate.Wait();
            return Response::Text(200, "slow");
          }}});
  Client slow(port_);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.AwaitWaiter());
  // Stopping with a suspended connection must neither crash nor return before the handler.
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gate.Open();
  EXPECT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(server_->Listen("127.0.0.1", 0).ok());
}

// Thread-safe: guarded by mu_. Responders of deferred requests, kept for the test to answer.
class HeldAnswers {
 public:
  void Hold(const Request& req, Responder respond) {
    std::lock_guard lock(mu_);
    held_.emplace_back(req.path, std::move(respond));
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Answers every held request with its own path, from another thread, last one first.
  void AnswerAll() {
    std::vector<std::pair<std::string, Responder>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    std::thread([held = std::move(held)] {
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        it->second(Response::Text(200, "late " + it->first));
      }
    }).join();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Responder>> held_;
};

// Deferred requests hold no worker while they wait: with one worker, three wait and a fourth
// request is answered meanwhile; each late answer reaches its own client. A responder dropped
// unanswered, or a deferred handler that throws, answers 500.
TEST_F(ServerTest, DeferredAnswersHoldNoWorkerAndNeverGetLost) {
  HeldAnswers held;
  ServerOptions opt;
  opt.workers = 1;
  auto unused = [](const Request&) { return Response::Text(200, "in place"); };
  Start({{"GET", "/fast", Echo},
         {"GET", "/later/a", unused, [&](const Request& r, Responder p) { held.Hold(r, p); }},
         {"GET", "/later/b", unused, [&](const Request& r, Responder p) { held.Hold(r, p); }},
         {"GET", "/forget", unused, [](const Request&, Responder) {}},
         {"GET", "/throw", unused,
          [](const Request&, Responder) -> void { throw std::runtime_error("deferred fault"); }}},
        opt);
  Client a(port_), b(port_), c(port_);
  ASSERT_TRUE(a.Send("GET /later/a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /later/b HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.Send("GET /later/a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing::Eventually([&] { return held.Count() == 3; }, kWait,
                                  std::chrono::milliseconds(5)));
  EXPECT_EQ(Client(port_).Get("/fast").body, "GET /fast");
  held.AnswerAll();
  EXPECT_EQ(a.Read().body, "late /later/a");
  EXPECT_EQ(b.Read().body, "late /later/b");
  EXPECT_EQ(c.Read().body, "late /later/a");
  // The connections are kept alive for the next request.
  ASSERT_TRUE(a.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(a.Read().body, "GET /fast");

  EXPECT_EQ(Client(port_).Get("/forget").status, 500);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Client(port_).Get("/throw").status, 500);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("deferred fault"));
  EXPECT_EQ(Client(port_).Get("/fast").status, 200);
}

// Stop waits for a deferred answer still to come; its client, gone meanwhile, is counted.
TEST_F(ServerTest, StopWaitsForDeferredAnswersAndCountsClientsThatLeft) {
  HeldAnswers held;
  Start({{"GET", "/later", [](const Request&) { return Response::Text(200, "in place"); },
          [&](const Request& r, Responder p) { held.Hold(r, p); }}});
  {
    Client leaving(port_);
    ASSERT_TRUE(leaving.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(testing::Eventually([&] { return held.Count() == 1; }, kWait,
                                    std::chrono::milliseconds(5)));
    leaving.Reset();
  }
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  held.AnswerAll();
  EXPECT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(server_->AnswersLost(), 1u);
}

TEST_F(ServerTest, ManyIdleKeepAliveConnectionsDoNotBlockNewRequests) {
  constexpr int kIdle = 1000;
  // Each connection takes two descriptors in this process (client and server side).
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = 2 * kIdle + 256;
  if (lim.rlim_cur < need) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
      GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " too low";
    }
    lim.rlim_cur = need;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Start({{"GET", "/ok", Echo}});
  std::vector<std::unique_ptr<Client>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Half have made a request and stay open (keep-alive), half never sent anything.
    if (i % 2 == 0) {
      ASSERT_EQ(idle.back()->Get("/ok").status, 200) << i;
    }
  }
  auto start = std::chrono::steady_clock::now();
  Reply r = Client(port_).Get("/ok");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
  // The idle ones are still usable.
  EXPECT_EQ(idle.front()->Get("/ok").status, 200);
  EXPECT_EQ(idle.back()->Get("/ok").status, 200);
}

// ---- The network thread ----

constexpr const char* kNetworkThread = kNetThreadName;

// The id of this process's thread named `name` (0: none).
pid_t ThreadId(std::string_view name) {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return static_cast<pid_t>(std::stoi(t.path().filename().string()));
  }
  return 0;
}

// How often thread `tid` has been switched out, waiting or preempted.
long ContextSwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

TEST_F(ServerTest, EveryListenerOfEveryServerSharesOneNetworkThread) {
  ASSERT_EQ(testing::ThreadsNamed(kNetworkThread), 0u);
  Start({{"GET", "/n", Echo}});
  int second = 0;
  ASSERT_TRUE(server_->Listen("127.0.0.2", 0, &second).ok());
  auto other = std::make_unique<HttpServer>(std::vector<Route>{{"GET", "/o", Echo}}, loop_,
                                                SystemClock());
  int third = 0;
  ASSERT_TRUE(other->Listen("127.0.0.3", 0, &third).ok());
  EXPECT_EQ(Client(port_).Get("/n").body, "GET /n");
  EXPECT_EQ(Client(second, "127.0.0.2").Get("/n").body, "GET /n");
  EXPECT_EQ(Client(third, "127.0.0.3").Get("/o").body, "GET /o");
  EXPECT_EQ(testing::ThreadsNamed(kNetworkThread), 1u);
  EXPECT_EQ(testing::ThreadsNamed("MHD-single"), 0u);
  // One server stopping leaves the other served by the same thread.
  other->Stop();
  EXPECT_EQ(Client(third, "127.0.0.3").Get("/o").status, 0);
  EXPECT_EQ(Client(second, "127.0.0.2").Get("/n").status, 200);
  EXPECT_EQ(testing::ThreadsNamed(kNetworkThread), 1u);
  // The thread ends with the last listener, and comes back with the next one.
  server_->Stop();
  EXPECT_EQ(testing::ThreadsNamed(kNetworkThread), 0u);
  Start({{"GET", "/n", Echo}});
  EXPECT_EQ(Client(port_).Get("/n").status, 200);
  EXPECT_EQ(testing::ThreadsNamed(kNetworkThread), 1u);
}

// With no time-outs the network thread waits without a limit; a handler finishing on a worker
// must still get its answer out, and the connection must go on serving.
TEST_F(ServerTest, ResumedConnectionIsAnsweredWithoutOtherTraffic) {
  ServerOptions opt;
  opt.idle_timeout_seconds = 0;
  auto gate = std::make_shared<Gate>();
  Start({{"GET", "/slow",
          [gate](const Request&) {
            gate->Wait();
            return Response::Text(200, "slow");
          }},
         {"GET", "/fast", Echo}},
        opt);
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate->AwaitWaiter());
  // Lets the network thread go back to its wait before the handler returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate->Open();
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow");
  EXPECT_EQ(c.Get("/slow").body, "slow");
  EXPECT_EQ(c.Get("/fast").body, "GET /fast");
}

// An answer far larger than the socket buffers goes out in many rounds, each started by the
// socket becoming writable again, while another client is served in between.
TEST_F(ServerTest, LargeAnswerIsWrittenWholeToASlowReader) {
  const std::string big(16 * 1024 * 1024, 'x');
  Start({{"GET", "/big", [&](const Request&) { return Response::Text(200, big); }},
         {"GET", "/fast", Echo}});
  Client slow(port_);
  ASSERT_TRUE(slow.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(Client(port_).Get("/fast").status, 200);
  Reply r = slow.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_EQ(r.body, big);
}

// An idle server, even one holding open connections, leaves its network thread asleep until
// traffic comes or a connection's idle time runs out.
TEST_F(ServerTest, IdleNetworkThreadDoesNotWakeUp) {
  Start({{"GET", "/ok", Echo}});
  Client kept(port_);
  ASSERT_EQ(kept.Get("/ok").status, 200);
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  const pid_t tid = ThreadId(kNetworkThread);
  ASSERT_NE(tid, 0);
  // The last round ends: the thread has been quiet for a moment (a busy machine may hold it up).
  long before = ContextSwitches(tid);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = ContextSwitches(tid);
    if (now == before) break;
    before = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ContextSwitches(tid), before);
  EXPECT_EQ(kept.Get("/ok").status, 200);
}

}  // namespace
}  // namespace k3::http
