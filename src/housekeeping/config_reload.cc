#include "housekeeping/config_reload.h"

#include <mutex>
#include <string>

#include "core/config.h"
#include "log/logger.h"

namespace k3::housekeeping {
namespace {

// Serializes reloads: a load and the logger it implies belong together.
std::mutex& ReloadMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Status ReloadConfiguration(std::string_view where) {
  std::lock_guard<std::mutex> lock(ReloadMutex());
  const std::string path = config::ConfigFile();
  if (Status s = config::TryLoadConfig(path, /*announce=*/true); !s.ok()) {
    log::ERRORF("{} reload config failed, the running configuration is kept: {}", where,
                s.error());
    return s;
  }
  auto cfg = config::Config();
  log::INFOF("{} reload config,set the loglevel to {}", where, cfg->log.loglevel);
  if (Status s = log::TryInitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix,
                                    cfg->log.logsize, cfg->log.loglevel);
      !s.ok()) {
    log::ERRORF("{} reload config: the new log settings failed, the running log is kept: {}",
                where, s.error());
    return Error{"config file: " + path + " loaded, but its log settings failed: " + s.error()};
  }
  return Status::Ok();
}

}  // namespace k3::housekeeping
