/*
 * Builds the store's settings from the current configuration record and picks the directories,
 * substituting defaults where needed. Each call works from the record it fetches or is given, so
 * nothing is cached here except the two flags that limit the warnings.
 */
#include "delivery/resend_settings.h"

#include <memory>
#include <mutex>

#include "log/logger.h"

namespace k3::delivery {
namespace {

// Process-wide, because the settings are fetched again at each use and an empty directory would
// otherwise be logged every time.
std::once_flag g_datadir_logged;
std::once_flag g_datadirgray_logged;

}  // namespace

ResendSettings ConfigResendSettings() {
  // The shared pointer keeps the record alive while the reference below points into it.
  std::shared_ptr<config::AgentConfig> cfg = config::Config();
  const config::ResenderConfig& r = cfg->resend;
  // Negative values mean the defaults, as a missing key does.
  return ResendSettings{r.splittime,
                        r.retentiontime,
                        ResendDataDir(*cfg),
                        r.maxbytes,
                        r.MaxRate(),
                        r.max_replay_pause < 0 ? config::kDefaultResendMaxReplayPause
                                               : r.max_replay_pause};
}

std::string ResendDataDir(const config::AgentConfig& cfg) {
  if (cfg.resend.datadir.empty()) {
    std::call_once(g_datadir_logged, [] {
      log::WARNF("[cache][ResendDataDir] resend.datadir is empty, using {}", kDefaultDataDir);
    });
  }
  return cfg.resend.DataDir();
}

std::string ResendDataDirGray(const config::AgentConfig& cfg) {
  if (!cfg.resend.datadirgray.empty()) return cfg.resend.datadirgray;
  std::call_once(g_datadirgray_logged, [] {
    log::WARNF("[cache][ResendDataDir] resend.datadirgray is empty, using {}",
               kDefaultDataDirGray);
  });
  return kDefaultDataDirGray;
}

}  // namespace k3::delivery
