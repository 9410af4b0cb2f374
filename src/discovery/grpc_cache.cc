#include "discovery/grpc_cache.h"

#include <time.h>

#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "core/config.h"
#include "log/logger.h"

namespace k3::discovery {
namespace {

// "YYYY-MM-DD hh:mm:ss" in local time.
std::string LocalTimeText(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // localtime_r fills a caller-owned struct, so concurrent callers do not share a result. A time
  // it cannot convert gives an empty text.
  if (::localtime_r(&t, &tm) == nullptr) return "";
  char buf[32];
  size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

// Clearing g_cache_ in the source means a moved-from connection can no longer return itself to the
// pool; its c_ is null as well, so a later Close on it only logs an error.
GrpcConn::GrpcConn(GrpcConn&& other) noexcept
    : c_(std::move(other.c_)),
      addr_(std::move(other.addr_)),
      time_stamp_(std::exchange(other.time_stamp_, 0)),
      retire_at_(other.retire_at_),
      g_cache_(std::exchange(other.g_cache_, nullptr)) {}

GrpcConn& GrpcConn::operator=(GrpcConn&& other) noexcept {
  if (this != &other) {
    c_ = std::move(other.c_);
    addr_ = std::move(other.addr_);
    time_stamp_ = std::exchange(other.time_stamp_, 0);
    retire_at_ = other.retire_at_;
    g_cache_ = std::exchange(other.g_cache_, nullptr);
  }
  return *this;
}

Status GrpcConn::closeConn() {
  if (!c_) return Error{"connection already closed"};
  c_.reset();
  return Status::Ok();
}

void GrpcConn::Close() {
  // The null test must come first because Unusable dereferences the channel. A connection without
  // a pool has nowhere to go back to, so it is closed like an unusable one.
  if (!c_ || Unusable(*c_) || g_cache_ == nullptr) {
    if (Status st = closeConn(); !st.ok()) {
      log::ERRORF("[grpc][Close] grpcConn close err:{}, addr:{}", st.error(), addr_);
    }
    return;
  }
  // Both values are copied out first because the move into RestoreConn empties this object, addr_
  // included, while RestoreConn still needs the address.
  GrpcCache* pool = g_cache_;
  std::string addr = addr_;
  pool->RestoreConn(std::move(*this), addr);
}

void GrpcConn::Discard() {
  if (Status st = closeConn(); !st.ok()) {
    log::ERRORF("[grpc][Close] grpcConn close err:{}, addr:{}", st.error(), addr_);
  }
  g_cache_ = nullptr;
}

bool Unusable(grpc::Channel& channel) {
  // Passing false reads the state without starting a connection attempt. Idle, connecting and
  // ready channels all count as usable.
  grpc_connectivity_state state = channel.GetState(false);
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

prometheus::Gauge* RegisterCreateGauge(prometheus::Registry& registry,
                                       const std::string& name_space, const std::string& label) {
  std::string name = name_space + "_connections_create";
  try {
    auto& family =
        prometheus::BuildGauge().Name(name).Help("connections create nums").Register(registry);
    return &family.Add({{"connections", label}});
  } catch (const std::exception& e) {
    // A registration failure costs only the metric: CountCreated skips a null gauge and still
    // counts.
    log::ERRORF("[grpc][RegisterCreateGauge] register gauge {} failed: {}", name, e.what());
    return nullptr;
  }
}

CreationMeter TransferCreationMeter(SelfStatCounters& counters, prometheus::Registry& registry) {
  return CreationMeter{&counters.TransferCreateGrpcConnections,
                       RegisterCreateGauge(registry, "transfer", "TransferCreate")};
}

CreationMeter HbsCreationMeter(SelfStatCounters& counters, prometheus::Registry& registry) {
  return CreationMeter{&counters.HbsCreateGrpcConnections,
                       RegisterCreateGauge(registry, "heartbeat", "HbsCreate")};
}

std::string ConfiguredIp() { return config::Config()->Ip(); }

std::chrono::seconds ConfiguredConnMaxAge() {
  const int64_t age = config::Config()->transfer.conn_max_age;
  // Zero is kept, not replaced, because retireAt reads it as "never retire"; only a negative
  // setting falls back to the default.
  return std::chrono::seconds(age >= 0 ? age : config::kDefaultConnMaxAge);
}

GrpcCache::GrpcCache(NameContainer& names, CreationMeter meter, Clock& clock, Random& random,
                     std::function<std::string()> own_ip,
                     std::function<std::chrono::seconds()> max_age)
    : names_(names),
      meter_(meter),
      own_ip_(std::move(own_ip)),
      clock_(clock),
      max_age_(std::move(max_age)),
      random_(random),
      health_(clock, random),
      creds_(grpc::InsecureChannelCredentials()) {}

Clock::time_point GrpcCache::retireAt(Clock::time_point now) {
  const std::chrono::seconds age = max_age_ ? max_age_() : std::chrono::seconds::zero();
  if (age <= std::chrono::seconds::zero()) return Clock::time_point::max();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
  // For an age of 600 s, ms is 600000 and spread is 120000, so the connection retires between 480
  // s and 720 s from now. Dividing before multiplying keeps the intermediate value small; it drops
  // any remainder under 100 ms.
  const int64_t spread = ms / 100 * kMaxAgeJitterPercent;
  return now + std::chrono::milliseconds(ms - spread + random_.Int(2 * spread + 1));
}

void GrpcCache::SetCredentials(std::shared_ptr<grpc::ChannelCredentials> creds) {
  // Null stands for plaintext, so creds_ is never null when newConn hands it to gRPC.
  if (!creds) creds = grpc::InsecureChannelCredentials();
  std::unique_lock lock(mu_);
  creds_ = std::move(creds);
}

void GrpcCache::SetRing(int points_per_node, RingHash hash) {
  std::unique_lock lock(mu_);
  ring_points_ = points_per_node > 0 ? points_per_node : HashRing::kDefaultPoints;
  ring_hash_ = hash;
}

std::shared_ptr<grpc::ChannelCredentials> GrpcCache::Credentials() const {
  std::shared_lock lock(mu_);
  return creds_;
}

int64_t GrpcCache::nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
      .count();
}

// Must be called without mu_ held: Credentials() locks it, and a shared_mutex cannot be locked
// again by the thread that owns it.
Result<GrpcConn> GrpcCache::newConn(const std::string& addr) {
  GrpcConn conn;
  conn.addr_ = addr;
  conn.time_stamp_ = nowSeconds();
  conn.retire_at_ = retireAt(clock_.Now());
  conn.g_cache_ = this;
  try {
    grpc::ChannelArguments args;
    // Without this, gRPC would route the channel through a proxy named in the process environment.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // A pooled connection lives until its address leaves the name service, idle or not. The
    // client's own idle timer (30 minutes by default) is re-armed after every call, and a
    // pending timer that far away wakes the client's timer threads every second.
    args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, std::numeric_limits<int>::max());
    // Bandwidth-delay probing sends a PING after every response read and arms a short timer
    // (100 ms and up) for the next one. The timers also shrink the look-ahead window of the
    // client's timer shards, which then wake several times a second; the calls here are small
    // unary ones, whose transfer never needs a flow-control window above the initial one.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    // Creating a channel does not connect it. An unreachable instance therefore passes the checks
    // below and shows up only when a call is made.
    conn.c_ = grpc::CreateCustomChannel(addr, Credentials(), args);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  if (!conn.c_) return Error{"cannot create a client connection"};
  // A fresh connection is idle; one that is born failed is the client refusing the target.
  if (Unusable(*conn.c_)) return Error{fmt::format("invalid target \"{}\"", addr)};
  return conn;
}

Result<TakenConn> GrpcCache::GetOneConn(const std::string& addr, const TakeScope& scope) {
  std::optional<GrpcConn> got;
  std::string found;
  std::vector<std::string> left;  // addresses that left the name service
  {
    std::unique_lock lock(mu_);
    for (auto& [a, list] : grpc_cache_) {
      if (scope.listed && !scope.listed->contains(a)) {
        left.push_back(a);
        continue;
      }
      if (got || list.empty() || !scope.usable.contains(a)) continue;
      got.emplace(std::move(list.front()));
      list.pop_front();
      found = a;
    }
  }
  if (!left.empty()) {
    log::INFOF("[grpc][GetOneConn] expire transfer nodes that left the name service: [{}]",
               fmt::join(left, " "));
    ClearConn(left);
  }
  return finishTake(addr, std::move(got), std::move(found));
}

Result<std::pair<std::string, TakeScope>> GrpcCache::Choose(const std::string& short_name,
                                                            const std::set<std::string>& failed) {
  auto listed = GetAllServiceAddr(short_name);
  if (!listed.ok()) return Error{listed.error()};
  auto choice = ChooseInstance(*listed, failed, health_, random_);
  if (!choice.ok()) return Error{choice.error()};
  return std::pair<std::string, TakeScope>{
      std::move(choice->addr), TakeScope{std::move(choice->usable), std::move(*listed)}};
}

Result<TakenConn> GrpcCache::GetOneHbsConn() {
  auto addrs = GetAllServiceAddr(kHeartbeatNs);
  if (!addrs.ok()) {
    log::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:{}", addrs.error());
    return Error{addrs.error()};
  }
  // The lambda limits the lock to copying the two settings. The ring itself is local and rebuilt
  // for each take, so it follows the current instance list and needs no lock afterwards.
  HashRing ring = [this] {
    std::shared_lock lock(mu_);
    return HashRing(ring_points_, ring_hash_);
  }();
  for (const auto& a : *addrs) ring.Add(a);
  auto chosen = ring.Get(own_ip_());
  if (!chosen.ok()) {
    log::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: {}", chosen.error());
    return Error{chosen.error()};
  }
  std::optional<GrpcConn> got;
  {
    std::unique_lock lock(mu_);
    // Unlike GetOneConn, this looks only under the chosen address, since a connection to another
    // instance would defeat the ring's assignment.
    auto it = grpc_cache_.find(*chosen);
    if (it != grpc_cache_.end() && !it->second.empty()) {
      got.emplace(std::move(it->second.front()));
      it->second.pop_front();
    }
  }
  std::string found = got ? *chosen : std::string();
  return finishTake(*chosen, std::move(got), std::move(found));
}

Result<TakenConn> GrpcCache::finishTake(const std::string& requested, std::optional<GrpcConn> got,
                                        std::string found_addr) {
  // Only this one candidate is examined. If it fails, the take does not try further idle
  // connections but goes on to create one to `requested`, even when the candidate came from
  // another address.
  if (got && Unusable(*got->c_)) {
    log::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:{}", got->addr_);
    if (Status st = got->closeConn(); !st.ok()) {
      log::ERRORF("[grpc][GetOneConn] grpcConn close err:{}, addr:{}", st.error(), got->addr_);
    }
    got.reset();
  } else if (got && clock_.Now() >= got->retire_at_) {
    log::DEBUGF("[grpc][GetOneConn] grpcConn reached its maximum age, addr:{}\n", got->addr_);
    (void)got->closeConn();
    // Emptying `got` is what sends control past the return below and into the creation path.
    got.reset();
  }
  if (got) return TakenConn{std::move(*got), false, std::move(found_addr)};

  auto conn = newConn(requested);
  if (!conn.ok()) {
    log::ERRORF("[grpc][GetOneConn] new grpc connection error:{}, addr:{}", conn.error(),
                requested);
    return Error{conn.error()};
  }
  {
    std::unique_lock lock(mu_);
    // Registers the address so that RestoreConn will accept the connection later. try_emplace
    // leaves an existing queue, and the idle connections in it, untouched.
    grpc_cache_.try_emplace(requested);
  }
  return TakenConn{std::move(*conn), true, std::string()};
}

void GrpcCache::RestoreConn(GrpcConn conn, const std::string& addr) {
  int64_t now = nowSeconds();
  // Checked on return as well as at a take, so an overdue connection is closed now instead of
  // sitting idle until someone picks it up.
  if (clock_.Now() >= conn.retire_at_) {
    log::DEBUGF("[grpc][RestoreConn] grpcConn reached its maximum age, addr:{}\n", addr);
    (void)conn.closeConn();
    return;
  }
  {
    std::unique_lock lock(mu_);
    auto it = grpc_cache_.find(addr);
    // A missing entry means ClearConn removed the address while the connection was in use. It is
    // not added again here, so connections that were out during an expiry run are dropped as they
    // come back.
    if (it != grpc_cache_.end()) {
      conn.time_stamp_ = now;
      it->second.push_back(std::move(conn));
      return;
    }
  }
  if (Status st = conn.closeConn(); !st.ok()) {
    log::ERRORF("[grpc][RestoreConn] grpcConn close err:{}, addr:{}", st.error(), addr);
  }
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    std::deque<GrpcConn> idle;
    {
      std::unique_lock lock(mu_);
      // Extracting the node takes the whole queue out in one step, and the closing below then runs
      // without blocking other users of the pool. An unknown address yields an empty node and is
      // skipped.
      auto node = grpc_cache_.extract(addr);
      if (!node.empty()) idle = std::move(node.mapped());
    }
    for (auto& conn : idle) {
      if (Status st = conn.closeConn(); !st.ok()) {
        log::ERRORF("[grpc][ClearConn] grpcConn close err:{}, addr:{}", st.error(), addr);
      }
    }
  }
}

TimerThread::JobId GrpcCache::ClearExpireConns(TimerThread& timer, const std::string& short_name) {
  // The job holds a plain pointer to the pool but its own copy of the name, so the caller's string
  // may go away.
  return timer.Add(kExpiryPeriod, [this, short_name]() -> TimerThread::Pause {
    ClearExpireConnsOnce(short_name);
    return kExpiryPeriod;
  });
}

void GrpcCache::ClearExpireConnsOnce(const std::string& short_name) {
  auto current = GetAllServiceAddr(short_name);
  if (!current.ok()) {
    log::ERRORF("[ClearExpireConns] get all transfer addrs failed: {}", current.error());
    // A failed lookup must end the run: treating it as an empty list would expire every address in
    // the pool.
    return;
  }
  // Addresses are collected first because ClearConn takes mu_ exclusively, which would deadlock
  // under the shared lock, and because it erases from the map being iterated.
  std::vector<std::string> expired;
  {
    std::shared_lock lock(mu_);
    for (const auto& [addr, list] : grpc_cache_) {
      if (!current->contains(addr)) expired.push_back(addr);
    }
  }
  if (expired.empty()) return;
  log::INFOF("[grpc][ClearExpireConns] expire transfer nodes: [{}]", fmt::join(expired, " "));
  ClearConn(expired);
}

Result<std::set<std::string>> GrpcCache::GetAllServiceAddr(const std::string& short_name) const {
  auto batch = names_.GetNameBatch(short_name);
  if (!batch.ok()) return Error{batch.error()};
  std::set<std::string> out;
  // This text must match the addresses callers pass to GetOneConn character for character, since
  // expiry compares them as strings.
  for (const auto& nnc : *batch) out.insert(fmt::format("{}:{}", nnc.ip(), nnc.port()));
  return out;
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::map<std::string, int64_t> out;
  std::shared_lock lock(mu_);
  // Connections out on a call are not counted, so a registered address whose connections are all
  // in use shows 0.
  for (const auto& [addr, list] : grpc_cache_) out[addr] = static_cast<int64_t>(list.size());
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<std::string>> out;
  std::shared_lock lock(mu_);
  for (const auto& [addr, list] : grpc_cache_) {
    if (list.empty()) continue;
    auto& times = out[addr];
    for (const auto& conn : list) times.push_back(LocalTimeText(conn.time_stamp_));
  }
  return out;
}

int64_t GrpcCache::CountCreated() {
  if (meter_.counter == nullptr) return 0;
  // fetch_add returns the old value, hence the + 1: a counter at 41 becomes 42, and 42 goes to the
  // gauge and the caller. Concurrent callers each get a distinct number.
  int64_t n = meter_.counter->fetch_add(1) + 1;
  if (meter_.gauge != nullptr) meter_.gauge->Set(static_cast<double>(n));
  return n;
}

}  // namespace k3::discovery
