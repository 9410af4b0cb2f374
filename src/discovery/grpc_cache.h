#pragma once

// Pools of gRPC client connections to service instances found in the name service.
//
// A pool keeps idle connections per instance address ("ip:port"). A caller takes one
// connection for one call and gives it back with GrpcConn::Close. The agent has two, built by
// the start sequence: one for the transfer service and one for the heartbeat service; each has
// an expiry task that drops connections to instances that left the name service.
// Each pool holds the credentials of its service's channels (plaintext until SetCredentials).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "base/result.h"
#include "core/clock.h"
#include "core/self_stats.h"
#include "core/timer_thread.h"
#include "discovery/hash_ring.h"
#include "discovery/instance_health.h"
#include "discovery/name_container.h"

namespace k3::discovery {

class GrpcCache;

// Thread-compatible: callers must synchronize. One pooled connection; one caller uses it at a
// time, for one call, and then gives it back with Close.
class GrpcConn {
 public:
  GrpcConn() = default;
  GrpcConn(GrpcConn&& other) noexcept;
  GrpcConn& operator=(GrpcConn&& other) noexcept;
  GrpcConn(const GrpcConn&) = delete;
  GrpcConn& operator=(const GrpcConn&) = delete;
  ~GrpcConn() = default;

  // The client connection; null once the connection was given back or closed.
  const std::shared_ptr<grpc::Channel>& C() const { return c_; }
  // The instance address the connection was dialed to.
  const std::string& addr() const { return addr_; }
  // Seconds since the Unix epoch when the connection was created or last given back.
  int64_t timeStamp() const { return time_stamp_; }
  // When the connection retires (its maximum age is up); time_point::max() when never.
  Clock::time_point retireAt() const { return retire_at_; }

  // Gives the connection back: an unusable one is closed, a usable one returns to its pool.
  // Leaves this object empty.
  void Close();
  // Closes the connection without giving it back (a call on it found the instance failing, so
  // the next call opens a fresh one). Leaves this object empty.
  void Discard();

 private:
  friend class GrpcCache;

  // Drops the client connection; fails when it was closed already.
  Status closeConn();

  std::shared_ptr<grpc::Channel> c_;
  std::string addr_;
  int64_t time_stamp_ = 0;
  Clock::time_point retire_at_ = Clock::time_point::max();
  GrpcCache* g_cache_ = nullptr;
};

// Whether a connection's state rules it out (TransientFailure or Shutdown).
bool Unusable(grpc::Channel& channel);

// Which creation counter and gauge a pool's callers bump when they receive a newly created
// connection. The cells outlive the pool.
struct CreationMeter {
  std::atomic<int64_t>* counter = nullptr;
  prometheus::Gauge* gauge = nullptr;  // null when the gauge could not be registered
};

// Registers (or finds) the gauge family "<name_space>_connections_create" with the help
// "connections create nums" in `registry` and returns its series connections=<label>. Returns
// null, after logging, when the registry refuses the family.
prometheus::Gauge* RegisterCreateGauge(prometheus::Registry& registry,
                                       const std::string& name_space, const std::string& label);

// The transfer pool's meter: `counters`.TransferCreateGrpcConnections and the series
// "TransferCreate" of "transfer_connections_create" in `registry` (both must outlive the meter).
CreationMeter TransferCreationMeter(SelfStatCounters& counters, prometheus::Registry& registry);
// The heartbeat pool's meter: `counters`.HbsCreateGrpcConnections and the series "HbsCreate" of
// "heartbeat_connections_create" in `registry`. Asked twice with the same registry, it gives
// the same series.
CreationMeter HbsCreationMeter(SelfStatCounters& counters, prometheus::Registry& registry);

// The agent's own address as configured (the current configuration record's ip).
std::string ConfiguredIp();
// `transfer.conn_max_age` of the current configuration record (its default when negative).
std::chrono::seconds ConfiguredConnMaxAge();

// What a take hands out.
struct TakenConn {
  GrpcConn conn;
  bool created = false;    // the pool created the connection for this take
  std::string found_addr;  // address the idle connection was found under; empty when created
};

// Thread-compatible: callers must synchronize.
// Which idle connections a transfer take may use.
struct TakeScope {
  // Idle connections to these addresses may serve the take.
  std::set<std::string> usable;
  // When set, the addresses the name service lists now: the take closes the idle connections to
  // any other address and unregisters it, so that a connection to an instance that left is
  // never used again (one in use is closed when given back).
  std::optional<std::set<std::string>> listed;
};

// Thread-safe.
//
// Instances: the pool keeps the health of the instances it connects to (instance_health.h).
// Choose draws the instance for a call from those the name service lists, passing over the
// avoided ones; the take then reuses an idle connection to any instance the choice accepts
// (so a caller stays on its connection while that instance answers) or opens one to the
// instance drawn.
//
// Maximum age: with `max_age` set (and giving more than 0), each connection created serves for
// that long, drawn from `random` within +-20% of it so that the connections of a fleet do not
// retire together, and then retires: a call under way on it finishes, and it is closed when
// given back (or when found idle at a take) instead of being reused. The next call then
// creates a connection to the instance its caller drew, so an instance added to the service
// gets its share of the connections within about one maximum age.
class GrpcCache {
 public:
  static constexpr std::chrono::minutes kExpiryPeriod{30};
  // The spread of each connection's maximum age, in percent either way.
  static constexpr int kMaxAgeJitterPercent = 20;

  GrpcCache(NameContainer& names, CreationMeter meter, Clock& clock, Random& random,
            std::function<std::string()> own_ip,
            std::function<std::chrono::seconds()> max_age = nullptr);
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // Takes an idle connection to an address of `scope.usable` or, when there is none or the one
  // taken is unusable, creates a connection to `addr` and registers `addr`. Expires the
  // addresses outside `scope.listed` first (see TakeScope).
  Result<TakenConn> GetOneConn(const std::string& addr, const TakeScope& scope);

  // The instance of `short_name` for one call and the scope of its take: the name service's
  // list, without the instances in `failed` (those the send tried already) and the avoided ones
  // where others remain. The name service's error is passed through.
  Result<std::pair<std::string, TakeScope>> Choose(const std::string& short_name,
                                                   const std::set<std::string>& failed);
  // The health of the instances the pool's callers call.
  InstanceHealth& Health() { return health_; }

  // Takes an idle connection to, or creates one to, the heartbeat-service instance that the
  // consistent-hash ring over all instances assigns to the agent's own address.
  Result<TakenConn> GetOneHbsConn();

  // Puts a usable connection back at the end of `addr`'s list; closes it when `addr` is no
  // longer in the pool.
  void RestoreConn(GrpcConn conn, const std::string& addr);

  // Removes the addresses with their idle connections and closes those connections.
  void ClearConn(const std::vector<std::string>& addrs);

  // Adds the pool's expiry to `timer`: every kExpiryPeriod (the first time one period after
  // the call) it drops the addresses that `short_name` no longer lists in the name service.
  // The pool must outlive the job (cancel it, or stop the timer, before the pool goes).
  TimerThread::JobId ClearExpireConns(TimerThread& timer, const std::string& short_name);
  // One expiry run of ClearExpireConns.
  void ClearExpireConnsOnce(const std::string& short_name);

  // The set of "ip:port" texts of every instance of `short_name`; the name service's error
  // is passed through.
  Result<std::set<std::string>> GetAllServiceAddr(const std::string& short_name) const;

  // Address -> number of idle connections, for every registered address.
  std::map<std::string, int64_t> GetConnNums() const;
  // Address -> local times ("YYYY-MM-DD hh:mm:ss") of its idle connections, in list order, for
  // every address with at least one idle connection.
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

  // For a caller that received a newly created connection: adds 1 to the pool's creation
  // counter, sets its gauge to the new value and returns that value.
  int64_t CountCreated();

  // The credentials of the connections created from now on (see ChannelCredentials); the
  // start sequence sets them before the first take. Connections already open keep theirs.
  void SetCredentials(std::shared_ptr<grpc::ChannelCredentials> creds);
  // The ring GetOneHbsConn builds: points per instance (<= 0: HashRing::kDefaultPoints) and
  // hash. The start sequence sets them before the first take; until then 20 points of CRC-32.
  void SetRing(int points_per_node, RingHash hash);

  // The credentials of this pool's service, for one-shot channels to the same service.
  std::shared_ptr<grpc::ChannelCredentials> Credentials() const;

 private:
  // Steps shared by both takes once the idle candidate (if any) is out of its list.
  Result<TakenConn> finishTake(const std::string& requested, std::optional<GrpcConn> got,
                               std::string found_addr);
  Result<GrpcConn> newConn(const std::string& addr);
  int64_t nowSeconds();
  // When a connection created now retires.
  Clock::time_point retireAt(Clock::time_point now);

  NameContainer& names_;
  CreationMeter meter_;
  std::function<std::string()> own_ip_;
  Clock& clock_;
  const std::function<std::chrono::seconds()> max_age_;
  Random& random_;
  InstanceHealth health_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::deque<GrpcConn>> grpc_cache_;
  std::shared_ptr<grpc::ChannelCredentials> creds_;
  int ring_points_ = HashRing::kDefaultPoints;
  RingHash ring_hash_ = RingHash::kCrc32;
};

}  // namespace k3::discovery
