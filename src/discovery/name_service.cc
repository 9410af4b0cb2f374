#include "discovery/name_service.h"

#include <utility>

#include "base/thread_name.h"
#include "log/logger.h"

namespace k3::discovery {

NameTable BuildNameTable(const config::GlobalConfig& config) {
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
  return content;
}

NameService::NameService(NameContainer& names, ZkConnPool& pool, TimerThread& timer,
                         std::function<std::string()> zk_conn_str)
    : names_(names),
      pool_(pool),
      timer_(timer),
      zk_conn_str_(std::move(zk_conn_str)) {}

NameService::~NameService() { Stop(); }

NameService::Found NameService::readChildren(const std::shared_ptr<ZkConn>& conn,
                                             const std::string& path,
                                             const std::vector<std::string>& children,
                                             bool watched) {
  Found found;
  for (const auto& child : children) {
    std::string full = path + "/" + child;
    auto data = pool_.GetNode(conn, full);
    if (!data) {
      if (watched) {
        log::ERRORF("get child data err: {}, fullNode={}", data.error(), full);
      } else {
        log::ERRORF("[name_container][FetchZkName] get child data error, fullNode={}, err={}",
                    full, data.error());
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
                                    const std::string& path,
                                    const std::shared_ptr<ChainSlot>& slot) {
  auto conn = pool_.GetZkInstance(conn_str);
  if (!conn) {
    log::ERRORF("get zk instance error: {}", conn.error());
    return Error{conn.error()};
  }
  auto box = std::make_shared<WatchBox>();
  // Runs on the client's thread: only stores the event and wakes the chain.
  auto on_event = [slot, box](const ZkEvent& ev) {
    std::lock_guard lock(slot->mu);
    if (!box->event) box->event = ev;
    if (slot->current == box) slot->cv.notify_all();
  };
  auto children = (*conn)->ListChildrenW(path, std::move(on_event));
  if (!children) {
    log::ERRORF("get children {} instance error: {}", path, children.error());
    return Error{children.error()};
  }
  Found found = readChildren(*conn, path, *children, /*watched=*/true);
  names_.SetNameBatch(short_name, found.full_names, found.contents);
  {
    std::lock_guard lock(slot->mu);
    slot->current = box;
    if (box->event) slot->cv.notify_all();  // it fired while the children were read
  }
  return Status::Ok();
}

Status NameService::FetchZkName(const std::string& conn_str, const std::string& short_name,
                                const std::string& path) {
  auto slot = slotFor(short_name);
  Status st = lookupWithWatch(conn_str, short_name, path, slot);
  if (!st.ok()) return st;
  startChainIfIdle(conn_str, short_name, path, slot);
  return Status::Ok();
}

Status NameService::FetchZkListName(const std::string& conn_str, const std::string& short_name,
                                    const std::string& path) {
  auto conn = pool_.GetZkInstance(conn_str);
  if (!conn) {
    log::ERRORF("[name_container][FetchZkName] get zk instance error, connStr={}", conn_str);
    return Error{conn.error()};
  }
  auto children = pool_.ListChildren(*conn, path);
  if (!children) {
    log::ERRORF("[name_container][FetchZkName] get children {} instance error={}", path,
                children.error());
    return Error{children.error()};
  }
  Found found = readChildren(*conn, path, *children, /*watched=*/false);
  names_.SetNameBatch(short_name, found.full_names, found.contents);
  return Status::Ok();
}

std::shared_ptr<NameService::ChainSlot> NameService::slotFor(const std::string& short_name) {
  std::lock_guard lock(mu_);
  auto& chain = chains_[short_name];
  if (!chain.slot) chain.slot = std::make_shared<ChainSlot>();
  return chain.slot;
}

void NameService::startChainIfIdle(const std::string& conn_str, const std::string& short_name,
                                   const std::string& path,
                                   const std::shared_ptr<ChainSlot>& slot) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  auto it = chains_.find(short_name);
  if (it == chains_.end() || it->second.slot != slot) return;
  {
    std::lock_guard slot_lock(slot->mu);
    if (slot->live) return;  // the running chain waits for the watch just set
    slot->live = true;
  }
  // A chain that ended has nothing left to do but return.
  if (it->second.thread.joinable()) it->second.thread.join();
  it->second.thread = std::thread(&NameService::runChain, this, conn_str, short_name, path, slot);
}

void NameService::runChain(std::string conn_str, std::string short_name, std::string path,
                           std::shared_ptr<ChainSlot> slot) {
  NameThisThread("k3-names-watch");
  while (true) {
    ZkEvent ev;
    {
      std::unique_lock lock(slot->mu);
      slot->cv.wait(lock, [&] { return slot->stop || (slot->current && slot->current->event); });
      if (slot->stop) break;
      ev = *slot->current->event;
      slot->current.reset();
    }
    log::INFOF("cat watcher {}", ev.ToString());
    if (!lookupWithWatch(conn_str, short_name, path, slot).ok()) {
      std::lock_guard lock(slot->mu);
      if (!slot->current) break;  // no other lookup set a watch meanwhile: the chain ends
    }
  }
  std::lock_guard lock(slot->mu);
  slot->live = false;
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
  refresh_ = timer_.Add(kRefreshInterval, [this]() -> TimerThread::Pause {
    refreshNames();
    return kRefreshInterval;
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
  std::map<std::string, Chain> chains;
  std::optional<TimerThread::JobId> refresh;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    chains.swap(chains_);
    refresh.swap(refresh_);
  }
  for (auto& [name, chain] : chains) {
    std::lock_guard lock(chain.slot->mu);
    chain.slot->stop = true;
    chain.slot->cv.notify_all();
  }
  for (auto& [name, chain] : chains) {
    if (chain.thread.joinable()) chain.thread.join();
  }
  if (refresh) timer_.Cancel(*refresh);
}

void InitNameService(TimerThread& timer) {
  // Never destroyed: its tasks run until the process ends.
  static NameService* service =
      new NameService(GlobalNameContainer(), GlobalZkConnPool(), timer,
                      [] { return config::Config()->Zk(); });
  service->InitNameService(BuildNameTable(*config::Config()));
}

}  // namespace k3::discovery
