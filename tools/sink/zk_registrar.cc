/*
 * Keeps the sink's ephemeral nodes present in ZooKeeper from one worker thread. The client library
 * calls Watcher on session events; it only sets flags under mu_ and signals cv_, and Run does the
 * blocking work of connecting, registering and closing. An expired session is closed and replaced,
 * while a reconnection repeats the registration on the same handle. Stop ends the loop and joins
 * the worker.
 */
#include "sink/zk_registrar.h"

#include <fmt/format.h>
#include <zookeeper/zookeeper.h>

#include "name_node.pb.h"
#include "sink/sleep_slices.h"

namespace k3::sink {

Status CheckServicePath(const std::string& path) {
  // The size test comes first, so front and back are not called on an empty string; it also
  // refuses "/" alone.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/' ||
      path.find("//") != std::string::npos) {
    return Error{fmt::format("bad service node path \"{}\"", path)};
  }
  return {};
}

std::string EncodeInstance(const std::string& ip, int port) {
  nameservice::NameNodeContent c;
  c.set_ip(ip);
  c.set_port(static_cast<uint32_t>(port));
  return c.SerializeAsString();
}

ZkRegistrar::ZkRegistrar(ZkRegistrarOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

ZkRegistrar::~ZkRegistrar() { Stop(); }

Status ZkRegistrar::Start() {
  if (options_.servers.empty()) return Error{"no ZooKeeper servers given"};
  for (const auto& p : options_.paths) {
    if (Status s = CheckServicePath(p); !s.ok()) return s;
  }
  std::lock_guard start_lock(start_mu_);
  if (started_) return Error{"registrar already started"};
  // The client's own log goes to standard error; the sink reports problems itself.
  zoo_set_debug_level(static_cast<ZooLogLevel>(0));
  started_ = true;
  worker_ = std::thread([this] { Run(); });
  return {};
}

// stopping_ is set under mu_ so that Run cannot miss the signal between testing its condition and
// going to sleep. The flag is never cleared, so a worker started after Stop ends at once.
void ZkRegistrar::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::lock_guard start_lock(start_mu_);
  if (worker_.joinable()) worker_.join();
}

// Only a registration or the limit ends this wait, and the limit runs on real time, not on clock_.
bool ZkRegistrar::WaitRegistered(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return registered_; });
}

int64_t ZkRegistrar::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::vector<std::string> ZkRegistrar::InstanceNodes() const {
  std::vector<std::string> nodes;
  for (const auto& p : options_.paths) {
    nodes.push_back(fmt::format("{}/{}:{}", p, options_.ip, options_.port));
  }
  return nodes;
}

ZkSession ZkRegistrar::CurrentSession() const {
  std::lock_guard lock(mu_);
  return session_;
}

void ZkRegistrar::Watcher(zhandle_t* zh, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT) return;
  auto* self = static_cast<ZkRegistrar*>(ctx);
  {
    std::lock_guard lock(self->mu_);
    if (state == ZOO_CONNECTED_STATE) {
      self->connected_ = true;
      self->dirty_ = true;
      if (const clientid_t* id = zoo_client_id(zh)) {
        self->session_.id = id->client_id;
        // The password is raw bytes and may contain zeros, so it is copied by size and not as a C
        // string.
        self->session_.password.assign(id->passwd, sizeof id->passwd);
      }
    } else if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) {
      self->connected_ = false;
      self->expired_ = true;
      self->registered_ = false;
    } else {
      // A lost connection leaves registered_ alone, because the session and its ephemeral nodes
      // can outlive it.
      self->connected_ = false;
    }
  }
  self->cv_.notify_all();
}

void ZkRegistrar::Run() {
  zhandle_t* zh = nullptr;
  while (!stopping_) {
    if (!zh) {
      {
        std::lock_guard lock(mu_);
        // Cleared before zookeeper_init, since the watcher may fire before that call returns and
        // its flags must not be wiped.
        connected_ = expired_ = dirty_ = registered_ = false;
      }
      zh = zookeeper_init(options_.servers.c_str(), &ZkRegistrar::Watcher,
                          static_cast<int>(options_.session_timeout.count()), nullptr, this, 0);
      if (!zh) {
        Log(fmt::format("zookeeper {}: cannot start client", options_.servers));
        SleepInSlices(clock_, options_.retry_wait, stopping_);
        continue;
      }
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || expired_ || (connected_ && dirty_); });
      if (stopping_) break;
      if (expired_) {
        // Closing waits for the client's threads, and one of them may be in Watcher waiting for
        // mu_, so the lock is released first.
        lock.unlock();
        Log(fmt::format("zookeeper {}: session expired, connecting again", options_.servers));
        zookeeper_close(zh);
        zh = nullptr;
        continue;
      }
      // Cleared before registering, so a reconnection during RegisterAll sets it again and causes
      // another pass.
      dirty_ = false;
    }
    if (RegisterAll(zh)) {
      {
        std::lock_guard lock(mu_);
        // The session may have expired during the calls, taking the new nodes with it; such a pass
        // does not count.
        if (!expired_) {
          registered_ = true;
          registrations_++;
        }
      }
      cv_.notify_all();
    } else {
      SleepInSlices(clock_, options_.retry_wait, stopping_);
      std::lock_guard lock(mu_);
      // Asks for another attempt, which starts once the session is connected.
      dirty_ = true;
    }
  }
  if (zh) zookeeper_close(zh);
}

bool ZkRegistrar::RegisterAll(zhandle_t* zh) {
  const std::string data = EncodeInstance(options_.ip, options_.port);
  const auto nodes = InstanceNodes();
  // nodes[i] belongs to paths[i], as InstanceNodes keeps the order of the paths. A retry repeats
  // the whole list, which existing nodes tolerate.
  for (size_t i = 0; i < options_.paths.size(); ++i) {
    if (!EnsurePath(zh, options_.paths[i]) || !CreateInstance(zh, nodes[i], data)) return false;
  }
  return true;
}

// Creates each prefix in turn, since ZooKeeper does not create parents: "/kestrel3/transfer" gives
// "/kestrel3" at pos 9, then the full path at pos 18. Starting at 1 skips the leading slash.
bool ZkRegistrar::EnsurePath(zhandle_t* zh, const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    int rc = zoo_create(zh, prefix.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT,
                        nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) {
      Log(fmt::format("zookeeper: cannot create {}: {}", prefix, zerror(rc)));
      return false;
    }
  }
  return true;
}

bool ZkRegistrar::CreateInstance(zhandle_t* zh, const std::string& node, const std::string& data) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int rc = zoo_create(zh, node.c_str(), data.data(), static_cast<int>(data.size()),
                        &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
    if (rc == ZOK) return true;
    if (rc != ZNODEEXISTS) {
      Log(fmt::format("zookeeper: cannot create {}: {}", node, zerror(rc)));
      return false;
    }
    // Already there: ours after a reconnection, or left by an older session of this address.
    struct Stat st {};
    rc = zoo_exists(zh, node.c_str(), 0, &st);
    // The node vanished between the two calls, so creating it can now succeed.
    if (rc == ZNONODE) continue;
    if (rc != ZOK) {
      Log(fmt::format("zookeeper: cannot read {}: {}", node, zerror(rc)));
      return false;
    }
    const clientid_t* id = zoo_client_id(zh);
    // Only a node owned by this session may be kept; one from an older session would disappear
    // when that session ends, so it is deleted and created again.
    if (id && st.ephemeralOwner == id->client_id) {
      rc = zoo_set(zh, node.c_str(), data.data(), static_cast<int>(data.size()), -1);
      if (rc == ZOK) return true;
      Log(fmt::format("zookeeper: cannot write {}: {}", node, zerror(rc)));
      return false;
    }
    rc = zoo_delete(zh, node.c_str(), -1);
    if (rc != ZOK && rc != ZNONODE) {
      Log(fmt::format("zookeeper: cannot replace {}: {}", node, zerror(rc)));
      return false;
    }
  }
  Log(fmt::format("zookeeper: cannot create {}: it keeps coming back", node));
  return false;
}

// Runs on the worker thread, so the callback must not call Stop, which would join its own thread.
void ZkRegistrar::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

}  // namespace k3::sink
