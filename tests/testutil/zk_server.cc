#include "testutil/zk_server.h"

#ifndef THREADED
#define THREADED  // the synchronous calls of the C client
#endif
#include <zookeeper/zookeeper.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "name_node.pb.h"

namespace k3::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kJavaDir = "/usr/share/java";
const std::vector<std::string> kJars = {"zookeeper.jar", "zookeeper-jute.jar", "slf4j-api.jar",
                                        "slf4j-simple.jar"};

// Zero lies below the client's lowest log level (errors are 1), so the library prints nothing. The
// setting is global to the process.
void QuietClient() { zoo_set_debug_level(static_cast<ZooLogLevel>(0)); }

// Connect polls zoo_state instead of waiting for events, so its watcher has nothing to do.
void IgnoreEvent(zhandle_t*, int, int, const char*, void*) {}

// An executable under JAVA_HOME wins; otherwise the PATH directories are tried in order. Empty
// when neither has one.
std::string FindJava() {
  if (const char* home = std::getenv("JAVA_HOME")) {
    fs::path p = fs::path(home) / "bin" / "java";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path p = fs::path(dir) / "java";
    // An empty PATH entry would give the relative path "java", that is, the current directory, so
    // it is skipped.
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

Error ClientError(const std::string& what, int rc) {
  return Error{what + ": " + zerror(rc)};
}

}  // namespace

// Failure to connect gives an empty string, not an error, so callers can poll with it while a
// server is still starting.
std::string FourLetterWord(int port, std::string_view word) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size())) {
    char buf[512];
    // Reading ends when the server closes, on an error, after 5 s without data, or once 64 KiB are
    // in. The 5 s apply to each wait, not to the whole answer, and what came before a time-out is
    // still returned.
    pollfd pfd{fd, POLLIN, 0};
    // The server closes the connection after its answer (which may be slow on a busy machine).
    while (got.size() < 64 * 1024 && poll(&pfd, 1, 5000) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

// Checks java and each jar before building anything, so a missing package shows up as a readable
// error rather than as a JVM that dies at once. The main class is a parameter because the same
// options serve any server class.
Result<std::vector<std::string>> ZkServerCommand(const std::string& main_class,
                                                 const std::string& cfg_path) {
  std::string java = FindJava();
  if (java.empty()) {
    return Error{"ZooKeeper tests need java (package default-jre-headless); run "
                 "scripts/install-deps.sh"};
  }
  std::string classpath;
  for (const auto& jar : kJars) {
    fs::path p = fs::path(kJavaDir) / jar;
    if (!fs::exists(p)) {
      return Error{"ZooKeeper tests need " + p.string() +
                   " (packages zookeeper, libslf4j-java); run scripts/install-deps.sh"};
    }
    // The separator goes before each jar but the first, so the class path has no empty entry.
    if (!classpath.empty()) classpath += ':';
    classpath += p.string();
  }
  // No fsync of the transaction log: on a busy disk one can take seconds, and every session
  // and write waits for it. The tests never need the data to survive a crash of the machine.
  return std::vector<std::string>{java, "-Xms16m", "-Xmx128m", "-XX:+UseSerialGC",
                                  "-XX:TieredStopAtLevel=1", "-Dzookeeper.forceSync=no",
                                  "-Dorg.slf4j.simpleLogger.defaultLogLevel=warn", "-cp",
                                  classpath, main_class, cfg_path};
}

// Binding with port 0, as the zeroed address has it, lets the kernel choose; getsockname then
// reads the choice back. The socket is closed again so that a server can bind the port. Returns 0
// when binding fails.
int UnusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The division is in whole milliseconds: with the default divisor 250 ms become 25 ms, and
// anything under 10 ms becomes no wait at all. The count rises before the wait, so a sleep in
// progress is already counted.
void FastClock::SleepFor(std::chrono::milliseconds d) {
  ++sleeps_;
  std::this_thread::sleep_for(d / divisor_);
}

Clock::time_point SteppedFastClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

// The clock moves by the full time first, then the thread waits a hundredth of it: 2500 ms asked
// is 25 ms real. The lock is released before the wait, so other threads can read or advance the
// time meanwhile.
void SteppedFastClock::SleepFor(std::chrono::milliseconds d) {
  Advance(d);
  std::this_thread::sleep_for(d / 100);
}

void SteppedFastClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

namespace {

// Joins session `client` on a second handle and waits for the outcome: ZOO_CONNECTED_STATE
// (the session lives, and is now this handle's), ZOO_EXPIRED_SESSION_STATE, or 0 when neither
// came within `limit`. The handle is returned open in `zh` (null on failure to create one).
int JoinSession(const std::string& conn_str, const clientid_t& client, zhandle_t** zh,
                std::chrono::seconds limit) {
  *zh = zookeeper_init(conn_str.c_str(), nullptr, 20000, &client, nullptr, 0);
  if (*zh == nullptr) return 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int state = zoo_state(*zh);
    if (state == ZOO_CONNECTED_STATE || state == ZOO_EXPIRED_SESSION_STATE) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

Status ExpireZkSession(const std::string& conn_str, int64_t id, const std::string& password) {
  clientid_t client{};
  client.client_id = id;
  if (password.size() != sizeof client.passwd) return Error{"a session password has 16 bytes"};
  std::copy(password.begin(), password.end(), client.passwd);
  // Joining the session takes it over: the server drops the owner's connection, and the owner
  // reconnects at once. If it gets back before the close below reaches the server, it takes the
  // session back, the close is dropped with the second connection, and the session lives on. So
  // the session is joined and closed until a join finds it expired.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool joined_once = false;
  while (std::chrono::steady_clock::now() < deadline) {
    zhandle_t* zh = nullptr;
    const int state = JoinSession(conn_str, client, &zh, std::chrono::seconds(30));
    if (zh != nullptr) zookeeper_close(zh);
    if (state == ZOO_EXPIRED_SESSION_STATE) {
      if (joined_once) return Status::Ok();
      return Error{"session " + std::to_string(id) + " had expired already"};
    }
    if (state != ZOO_CONNECTED_STATE) break;
    joined_once = true;
  }
  return Error{"could not end session " + std::to_string(id)};
}

// The admin server is turned off because it would listen on a fixed port of its own. "ruok" has to
// be whitelisted, since ZooKeeper by default answers only "srvr" and Start waits for "imok".
ZkServer::ZkServer() : port_(UnusedLoopbackPort()) {
  dir_.Write("zoo.cfg", "tickTime=2000\n"
                        "dataDir=" + (dir_.path() / "data").string() + "\n" +
                        "clientPort=" + std::to_string(port_) + "\n" +
                        "clientPortAddress=127.0.0.1\n"
                        "admin.enableServer=false\n"
                        "4lw.commands.whitelist=ruok,srvr,mntr\n");
}

ZkServer::~ZkServer() { Stop(); }

std::string ZkServer::ConnStr() const { return "127.0.0.1:" + std::to_string(port_); }

// The output belongs to the process object, so it is empty before Start and after Stop.
std::string ZkServer::Output() const {
  return proc_ ? proc_->Stdout() + proc_->Stderr() : std::string();
}

// Does nothing when a process is already held. On a time-out the process is stopped again, so a
// failed Start leaves running() false and can be repeated.
Status ZkServer::Start() {
  if (proc_) return Status::Ok();
  auto argv = ZkServerCommand("org.apache.zookeeper.server.ZooKeeperServerMain",
                              (dir_.path() / "zoo.cfg").string());
  if (!argv) return Error{argv.error()};
  proc_ = std::make_unique<Subprocess>(*argv, dir_.path().string());
  // A JVM starts in a second or two; much longer on a busy machine.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (FourLetterWord(port_, "ruok") == "imok") return Status::Ok();
    std::this_thread::sleep_for(50ms);
  }
  // Taken before Stop, which drops the process and its output with it.
  std::string out = Output();
  Stop();
  return Error{"ZooKeeper server on port " + std::to_string(port_) +
               " did not answer within 60 s; its output:\n" + out};
}

// Harmless when nothing runs. The data directory stays, so a later Start finds the nodes again.
void ZkServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  proc_->Wait(std::chrono::seconds(15));
  proc_.reset();
}

Status ZkServer::Restart() {
  Stop();
  return Start();
}

// The state is polled every 10 ms.
Result<std::unique_ptr<ZkTestClient>> ZkTestClient::Connect(const std::string& conn_str) {
  QuietClient();
  zhandle_t* zh = zookeeper_init(conn_str.c_str(), IgnoreEvent, 10000, nullptr, nullptr, 0);
  if (zh == nullptr) return Error{"zookeeper_init failed for " + conn_str};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (zoo_state(zh) != ZOO_CONNECTED_STATE) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // No object owns the handle yet, so the failure path must close it here.
      zookeeper_close(zh);
      return Error{"no ZooKeeper session with " + conn_str + " within 10 s"};
    }
    std::this_thread::sleep_for(10ms);
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<ZkTestClient>(new ZkTestClient(zh));
}

// Closing ends the session, and the server then removes the ephemeral nodes created through it.
ZkTestClient::~ZkTestClient() { zookeeper_close(zh_); }

// For "/a/b/c" the loop creates "/a" and "/a/b"; the search starts at 1 to pass over the leading
// slash. Existing parents are accepted, but an existing `path` itself is an error.
Status ZkTestClient::Create(const std::string& path, const std::string& data, bool ephemeral) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    int rc = zoo_create(zh_, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT,
                        nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return ClientError("create " + parent, rc);
  }
  int rc = zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, ephemeral ? ZOO_EPHEMERAL : ZOO_PERSISTENT, nullptr,
                      0);
  if (rc != ZOK) return ClientError("create " + path, rc);
  return Status::Ok();
}

// `parent` must not exist yet, because Create fails on an existing path. A count of 0 creates just
// the parent.
Status ZkTestClient::CreateChildren(const std::string& parent, int count,
                                    const std::string& data) {
  if (Status st = Create(parent, ""); !st.ok()) return st;
  constexpr int kPerRequest = 500;  // well inside the server's request size limit
  // A count of 1200 goes out as 500, 500 and 200. Each request succeeds or fails as a whole, but
  // children from earlier requests stay when a later one fails.
  for (int first = 0; first < count; first += kPerRequest) {
    const int n = std::min(kPerRequest, count - first);
    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(n));
    std::vector<zoo_op_t> ops(static_cast<size_t>(n));
    std::vector<zoo_op_result_t> results(static_cast<size_t>(n));
    // The operations keep pointers into these strings, so all paths are in place before the first
    // c_str() is taken, and they live until zoo_multi returns.
    for (int i = 0; i < n; ++i) paths.push_back(parent + "/n" + std::to_string(first + i));
    for (int i = 0; i < n; ++i) {
      zoo_create_op_init(&ops[static_cast<size_t>(i)], paths[static_cast<size_t>(i)].c_str(),
                         data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE,
                         ZOO_PERSISTENT, nullptr, 0);
    }
    int rc = zoo_multi(zh_, n, ops.data(), results.data());
    if (rc != ZOK) return ClientError("create children of " + parent, rc);
  }
  return Status::Ok();
}

// Version -1 matches any version. A node that still has children is not deleted and gives an
// error.
Status ZkTestClient::Delete(const std::string& path) {
  int rc = zoo_delete(zh_, path.c_str(), -1);
  if (rc != ZOK) return ClientError("delete " + path, rc);
  return Status::Ok();
}

// The scheme and id are writable arrays because the C struct takes plain char pointers. The new
// list replaces the old one whatever its version.
Status ZkTestClient::DenyRead(const std::string& path) {
  static char scheme[] = "world";
  static char id[] = "anyone";
  ACL acl{ZOO_PERM_ALL & ~ZOO_PERM_READ, Id{scheme, id}};
  ACL_vector acls{1, &acl};
  int rc = zoo_set_acl(zh_, path.c_str(), -1, &acls);
  if (rc != ZOK) return ClientError("set acl " + path, rc);
  return Status::Ok();
}

// The result is binary, not text; Create passes its size along, so zero bytes in it would survive.
std::string EncodeNameNode(const std::string& ip, uint32_t port) {
  nameservice::NameNodeContent content;
  content.set_ip(ip);
  content.set_port(port);
  return content.SerializeAsString();
}

}  // namespace k3::testing
