#include "discovery/name_service.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "log/logger.h"

namespace k3::discovery {

NameTable BuildNameTable(const config::AgentConfig& config) {
  NameTable table{{kHeartbeatNs, config.heartbeat.ns}, {kTransferNs, config.TransferNs()}};
  if (!config.transfer.gray.empty()) table.push_back({kTransferGray, config.transfer.gray});
  return table;
}

Result<NameNodeContent> ParseNameNodeContent(const std::string& data) {
  NameNodeContent content;
  // The partial parse plus the explicit check keeps the library from logging on its own.
  if (!content.ParsePartialFromString(data)) {
    return Error{"proto: cannot parse invalid wire-format data"};
  }
  if (!content.IsInitialized()) {
    return Error{"proto: required field not set: " + content.InitializationErrorString()};
  }
  // A record that decodes but names no instance to connect to is as unusable as one that
  // does not decode.
  if (content.ip().empty()) return Error{"instance record: empty ip"};
  if (content.port() < 1 || content.port() > 65535) {
    return Error{fmt::format("instance record: port {} outside 1-65535", content.port())};
  }
  return content;
}

NameService::NameService(NameContainer& names, ZkConnPool& pool, TimerThread& timer,
                         Random& random, std::function<std::string()> zk_conn_str,
                         Clock& clock, NameSpread spread)
    : names_(names),
      pool_(pool),
      timer_(timer),
      random_(random),
      zk_conn_str_(std::move(zk_conn_str)),
      clock_(clock),
      spread_(spread) {}

std::chrono::milliseconds NameService::WatchPause(const NameSpread& spread, Random& random) {
  if (spread.watch_jitter.count() <= 0) return std::chrono::milliseconds::zero();
  return std::chrono::milliseconds(random.Int(spread.watch_jitter.count() + 1));
}

std::chrono::milliseconds NameService::RefreshPause(const NameSpread& spread, bool first,
                                                    Random& random) {
  const int64_t mean = std::chrono::milliseconds(kRefreshInterval).count();
  const double jitter = std::clamp(spread.refresh_jitter, 0.0, 1.0);
  if (!(jitter > 0)) return std::chrono::milliseconds(mean);
  if (first) return std::chrono::milliseconds(1 + random.Int(mean));  // 1 ms .. one interval
  const int64_t half = static_cast<int64_t>(static_cast<double>(mean) * jitter);
  return std::chrono::milliseconds(mean - half + random.Int(2 * half + 1));
}

void NameService::noteLookup(const std::string& short_name, const std::string& error) {
  std::lock_guard lock(lookups_mu_);
  NameLookup& l = lookups_[short_name];
  l.last_lookup = clock_.Now();
  l.last_error = error;
}

void NameService::storeFound(const std::string& short_name, const Found& found) {
  const bool changed = names_.SetNameBatch(short_name, found.full_names, found.contents);
  std::lock_guard lock(lookups_mu_);
  NameLookup& l = lookups_[short_name];
  l.last_lookup = clock_.Now();
  l.last_error.clear();
  if (changed) l.last_change = l.last_lookup;
}

std::map<std::string, NameLookup> NameService::Lookups() const {
  std::lock_guard lock(lookups_mu_);
  return lookups_;
}

std::chrono::milliseconds NameService::RetryPause(int failures, Random& random) {
  int64_t pause = kFirstRetry.count();
  for (int i = 1; i < failures && pause < kLastRetry.count(); ++i) pause *= 2;
  pause = std::min(pause, kLastRetry.count());
  const int64_t half = pause / 2;
  return std::chrono::milliseconds(pause - half + random.Int(half + 1));
}

NameService::~NameService() { Stop(); }

NameService::Found NameService::readChildren(const std::shared_ptr<ZkConn>& conn,
                                             const std::string& short_name,
                                             const std::string& path,
                                             const std::vector<std::string>& children,
                                             bool watched) {
  Found found;
  found.full_names.reserve(children.size());
  found.contents.reserve(children.size());
  // One copy of what is listed now: a look-up per child, not a scan of the list per child.
  std::map<std::string, NameNodeContent> listed = names_.Listed(short_name);
  for (const auto& child : children) {
    std::string full = path + "/" + child;
    if (watched) {
      if (auto known = listed.find(full); known != listed.end()) {
        found.full_names.push_back(std::move(full));
        found.contents.push_back(std::move(known->second));
        continue;
      }
    }
    auto data = pool_.GetNode(conn, full);
    if (!data) {
      if (watched) {
        log::ERRORF("get child data err: {}, fullNode={}", data.error(), full);
      } else {
        log::ERRORF("[name_container][FetchZkName] get child data error, fullNode={}, err={}", full,
                    data.error());
      }
      if (data.error() != kNoNodeError) {
        if (auto kept = listed.find(full); kept != listed.end()) {
          log::WARNF("[name_container] {} kept at its last known address {}:{}: its data could "
                     "not be read",
                     full, kept->second.ip(), kept->second.port());
          found.full_names.push_back(std::move(full));
          found.contents.push_back(std::move(kept->second));
        }
      }
      continue;
    }
    auto content = ParseNameNodeContent(*data);
    if (!content) {
      if (watched) {
        log::ERRORF("parse name node content error: {}, {}", full, content.error());
      } else {
        log::ERRORF(
            "[name_container][FetchZkName] parse name node content error, fullNode={}, err={}",
            full, content.error());
      }
      continue;
    }
    found.full_names.push_back(std::move(full));
    found.contents.push_back(std::move(*content));
  }
  return found;
}

Status NameService::lookupWithWatch(const std::string& conn_str, const std::string& short_name,
                                    const std::string& path, const std::shared_ptr<Chain>& chain) {
  auto conn = pool_.GetZkInstance(conn_str);
  if (!conn) {
    log::ERRORF("get zk instance error: {}", conn.error());
    noteLookup(short_name, conn.error());
    return Error{conn.error()};
  }
  auto box = std::make_shared<WatchBox>();
  // Runs on the client's thread (or on one closing the connection), possibly after Stop: only
  // records the event and, when the chain waits for this watch, adds the chain's job.
  auto on_event = [this, short_name, chain, box](const ZkEvent& ev) {
    std::lock_guard lock(chain->mu);
    if (!box->event) box->event = ev;
    if (chain->stop || chain->current != box) return;
    scheduleIfFiredLocked(short_name, chain);
  };
  auto children = (*conn)->ListChildrenW(path, std::move(on_event));
  if (!children) {
    log::ERRORF("get children {} instance error: {}", path, children.error());
    noteLookup(short_name, children.error());
    return Error{children.error()};
  }
  Found found = readChildren(*conn, short_name, path, *children, /*watched=*/true);
  storeFound(short_name, found);
  std::lock_guard lock(chain->mu);
  chain->current = box;
  scheduleIfFiredLocked(short_name, chain);  // it may have fired while the children were read
  return Status::Ok();
}

Status NameService::FetchZkName(const std::string& conn_str, const std::string& short_name,
                                const std::string& path) {
  auto chain = chainFor(short_name);
  Status st = lookupWithWatch(conn_str, short_name, path, chain);
  startChainIfIdle(conn_str, short_name, path, chain, /*retry=*/!st.ok());
  return st;
}

Status NameService::FetchZkListName(const std::string& conn_str, const std::string& short_name,
                                    const std::string& path) {
  auto conn = pool_.GetZkInstance(conn_str);
  if (!conn) {
    log::ERRORF("[name_container][FetchZkName] get zk instance error, connStr={}", conn_str);
    noteLookup(short_name, conn.error());
    return Error{conn.error()};
  }
  auto children = pool_.ListChildren(*conn, path);
  if (!children) {
    log::ERRORF("[name_container][FetchZkName] get children {} instance error={}", path,
                children.error());
    noteLookup(short_name, children.error());
    return Error{children.error()};
  }
  Found found = readChildren(*conn, short_name, path, *children, /*watched=*/false);
  storeFound(short_name, found);
  return Status::Ok();
}

std::shared_ptr<NameService::Chain> NameService::chainFor(const std::string& short_name) {
  std::lock_guard lock(mu_);
  if (stopping_) {  // a lookup after Stop: its watch must never reach the service
    auto stopped = std::make_shared<Chain>();
    stopped->stop = true;
    return stopped;
  }
  auto& chain = chains_[short_name];
  if (!chain) chain = std::make_shared<Chain>();
  return chain;
}

void NameService::startChainIfIdle(const std::string& conn_str, const std::string& short_name,
                                   const std::string& path, const std::shared_ptr<Chain>& chain,
                                   bool retry) {
  std::lock_guard lock(chain->mu);
  if (chain->stop || chain->live) return;  // a live chain waits for its watch or its retry
  chain->live = true;
  chain->conn_str = conn_str;
  chain->path = path;
  if (!retry || chain->current) {
    scheduleIfFiredLocked(short_name, chain);
    return;
  }
  // The first lookup set no watch: the chain starts by trying again.
  chain->retry = true;
  scheduleRetryLocked(short_name, chain);
}

TimerThread::Pause NameService::scheduleRetryLocked(const std::string& short_name,
                                                    const std::shared_ptr<Chain>& chain) {
  std::chrono::milliseconds pause;
  if (std::optional<std::chrono::milliseconds> wait = pool_.ReopenWait(chain->conn_str)) {
    // The session expired and the pool holds its replacement back: the lookup is tried when the
    // pool opens the new one, which is no failure of the lookup.
    pause = *wait;
    log::INFOF("[nameservice] watched lookup of {} waits {} ms for a new zk session", short_name,
               pause.count());
  } else {
    pause = RetryPause(++chain->failures, random_);
    log::WARNF("[nameservice] watched lookup of {} failed {} times in a row, trying again in {} ms",
               short_name, chain->failures, pause.count());
  }
  if (!chain->job) {
    chain->job =
        timer_.Add(pause, [this, short_name, chain] { return runChainJob(short_name, chain); });
  }
  return pause;
}

void NameService::scheduleIfFiredLocked(const std::string& short_name,
                                        const std::shared_ptr<Chain>& chain) {
  if (chain->stop || !chain->live || chain->job) return;
  if (!chain->current || !chain->current->event) return;
  // Adding only takes the timer's lock for a moment, so this is fine on the client's thread.
  // Until the job runs, the chain has a job: later events of the name add nothing.
  chain->job = timer_.Add(WatchPause(spread_, random_),
                          [this, short_name, chain] { return runChainJob(short_name, chain); });
}

// While the job looks the name up (the only time it uses the service outside chain->mu),
// chain->job holds its id, so Stop cancels it and waits for the run to return.
TimerThread::Pause NameService::runChainJob(const std::string& short_name,
                                            const std::shared_ptr<Chain>& chain) {
  std::optional<ZkEvent> ev;
  std::string conn_str, path;
  {
    std::lock_guard lock(chain->mu);
    const bool fired = chain->current && chain->current->event;
    if (chain->retry && chain->current && !fired) {
      // Another lookup set a watch meanwhile: the chain waits for it.
      chain->retry = false;
      chain->failures = 0;
    }
    // Nothing to do when another lookup replaced the fired watch: the chain waits for its own.
    if (chain->stop || (!fired && !chain->retry)) {
      chain->job.reset();
      return std::nullopt;
    }
    if (fired) ev = *chain->current->event;
    // A retry asks for the connection string in use now, as the refresh does: the one the
    // chain began with may be what failed.
    if (chain->retry && !fired) chain->conn_str = zk_conn_str_();
    chain->retry = false;
    chain->current.reset();
    conn_str = chain->conn_str;
    path = chain->path;
  }
  if (ev) log::INFOF("cat watcher {}", ev->ToString());
  const bool ok = lookupWithWatch(conn_str, short_name, path, chain).ok();
  std::lock_guard lock(chain->mu);
  if (ok || chain->current) chain->failures = 0;
  if (!chain->stop && chain->current && chain->current->event) {
    return WatchPause(spread_, random_);  // the next watch fired already: run again
  }
  if (chain->stop || ok || chain->current) {
    chain->job.reset();
    return std::nullopt;
  }
  // No watch is set: without one the chain would wait for nothing, so the lookup is tried
  // again; the refresh keeps the list current meanwhile.
  chain->retry = true;
  return scheduleRetryLocked(short_name, chain);
}

void NameService::InitNameService(NameTable table) {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopping_) return;
    started_ = true;
  }
  table_ = std::move(table);
  const std::string conn_str = zk_conn_str_();
  for (const auto& entry : table_) {
    Status st = FetchZkName(conn_str, entry.short_name, entry.path);
    if (!st.ok()) log::ERRORF("[update_names]fetch node name error: {}", st.error());
  }
  log::DEBUGF("[update_names]name container info:{}", names_.DebugString());
  std::lock_guard lock(mu_);
  if (stopping_) return;
  (void)refresh_.Add(timer_, RefreshPause(spread_, /*first=*/true, random_),
                     [this]() -> TimerThread::Pause {
                       refreshNames();
                       return RefreshPause(spread_, /*first=*/false, random_);
                     });
}

void NameService::refreshNames() {
  const std::string conn_str = zk_conn_str_();
  for (const auto& entry : table_) {
    Status st = FetchZkListName(conn_str, entry.short_name, entry.path);
    if (!st.ok()) {
      log::ERRORF(
          "[nameservice][updateNames]fetch node name error: {}, zk server: {}, short name: {}",
          st.error(), conn_str, entry.short_name);
    }
  }
  log::DEBUGF("[nameservice][updateNames] name container info:{}", names_.DebugString());
}

void NameService::Stop() {
  std::map<std::string, std::shared_ptr<Chain>> chains;
  {
    // Once stopping_ is set no refresh is added, so the Cancel below finds any that was.
    std::lock_guard lock(mu_);
    stopping_ = true;
    chains.swap(chains_);
  }
  std::vector<TimerThread::JobId> jobs;
  for (auto& [name, chain] : chains) {
    std::lock_guard lock(chain->mu);
    chain->stop = true;  // from now on no watch adds a job, and a job due does nothing
    if (chain->job) jobs.push_back(*chain->job);
  }
  for (TimerThread::JobId job : jobs) timer_.Cancel(job);  // waits for a lookup under way
  refresh_.Cancel();
}

NameSpread ConfiguredSpread(const config::DiscoveryConfig& d) {
  return NameSpread{std::chrono::milliseconds(d.WatchJitterMs()), d.RefreshJitter()};
}

}  // namespace k3::discovery
