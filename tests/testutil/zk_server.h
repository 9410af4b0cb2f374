#pragma once

// A real ZooKeeper server for tests (the Debian `zookeeper` package, run with java in the
// foreground), a plain client to set up nodes on it, and a fast clock for connection waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"

typedef struct _zhandle zhandle_t;

namespace k3::testing {

// Thread-compatible: callers must synchronize.
// Listens on 127.0.0.1 at a free port chosen at construction; keeps its port and data
// directory across Stop() and Start().
class ZkServer {
 public:
  ZkServer();
  ~ZkServer();  // Stop()
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // Starts the server and waits until it answers "ruok" with "imok" (60 s at most). Fails with
  // a readable reason when java or the ZooKeeper jars are missing or the server does not come up.
  Status Start();
  // SIGTERM, then waits for the process to end.
  void Stop();
  Status Restart();

  bool running() const { return proc_ != nullptr; }
  int port() const { return port_; }
  std::string ConnStr() const;  // "127.0.0.1:<port>"
  // The server's own output so far, for failure messages.
  std::string Output() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Subprocess> proc_;
};

// Thread-compatible: callers must synchronize.
// A synchronous client for arranging nodes; its session lives as long as the object.
class ZkTestClient {
 public:
  // Connects and waits for the session (10 s at most).
  static Result<std::unique_ptr<ZkTestClient>> Connect(const std::string& conn_str);
  ~ZkTestClient();
  ZkTestClient(const ZkTestClient&) = delete;
  ZkTestClient& operator=(const ZkTestClient&) = delete;

  // Creates `path` holding `data` (missing parents are created empty and persistent).
  Status Create(const std::string& path, const std::string& data, bool ephemeral = false);
  // Creates `parent` and `count` children under it ("n0", "n1", ...) each holding `data`, a
  // few hundred per request.
  Status CreateChildren(const std::string& parent, int count, const std::string& data);
  Status Delete(const std::string& path);
  // Leaves every right on `path` but reading it, so that its data cannot be read (the node
  // still shows among its parent's children).
  Status DenyRead(const std::string& path);

 private:
  explicit ZkTestClient(zhandle_t* zh) : zh_(zh) {}
  zhandle_t* zh_;
};

// The encoded name node content for `ip` and `port`.
std::string EncodeNameNode(const std::string& ip, uint32_t port);

// The java command that runs ZooKeeper's `main_class` on the configuration file `cfg_path`; an
// error naming the missing package when java or the jars are absent.
Result<std::vector<std::string>> ZkServerCommand(const std::string& main_class,
                                                 const std::string& cfg_path);

// Sends a four-letter word ("ruok", "srvr") to 127.0.0.1:`port` and returns the whole answer;
// empty when nothing answers.
std::string FourLetterWord(int port, std::string_view word);

// A port on 127.0.0.1 that nothing listens on (found free a moment ago).
int UnusedLoopbackPort();

// Thread-safe. Sleeps a fraction of what is asked (a tenth by default), and counts the sleeps.
// Against a real server the fraction bounds how long a connection may take to come up.
class FastClock : public Clock {
 public:
  explicit FastClock(int divisor = 10) : divisor_(divisor) {}
  time_point Now() override { return std::chrono::system_clock::now(); }
  void SleepFor(std::chrono::milliseconds d) override;
  int sleeps() const { return sleeps_; }

 private:
  const int divisor_;
  std::atomic<int> sleeps_{0};
};

// Thread-safe: state guarded by mu_. Time that moves only by Advance() and by its own sleeps,
// each of which lasts a hundredth of itself in real time: connections to a real server come up
// as they would, while a test decides how much time the code that reads the clock sees pass.
class SteppedFastClock : public Clock {
 public:
  time_point Now() override;
  void SleepFor(std::chrono::milliseconds d) override;
  void Advance(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  time_point now_ = std::chrono::system_clock::now();  // guarded by mu_
};

// Ends session `id` (16-byte `password`) from outside, as the ensemble does when it expires it:
// a second client joins the session and closes it, until a join finds the session expired.
// Returns once the server has ended the session; its owner learns of it when it next talks to
// the server.
Status ExpireZkSession(const std::string& conn_str, int64_t id, const std::string& password);

}  // namespace k3::testing
