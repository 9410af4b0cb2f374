#pragma once

// The resend store's settings, read from the `resend` section at every point of use, and the
// store directories with their defaults.

#include <cstdint>
#include <functional>
#include <string>

#include "core/config.h"

namespace k3::delivery {

// The configuration values the store reads, fetched afresh at every point of use.
struct ResendSettings {
  int64_t splittime = 0;      // seconds a file is appended to; minimum age before a resend
  int64_t retentiontime = 0;  // age in seconds after which a file is deleted unsent
  std::string datadir;        // the transfer service's directory
  int64_t maxbytes = 0;       // cap on the bytes of one directory's files; 0: none
  double max_rate = 0;           // samples per second a reader replays at most; 0: unpaced
  int64_t max_replay_pause = 0;  // bound of the random pause before a replay starts; 0: none
};
using ResendSettingsFn = std::function<ResendSettings()>;

// The `resend` section of the current configuration record.
ResendSettings ConfigResendSettings();

// `resend.datadir` and `resend.datadirgray`, or their defaults when empty (logged once each).
inline constexpr const char* kDefaultDataDir = config::kDefaultResendDataDir;
inline constexpr const char* kDefaultDataDirGray = config::kDefaultResendDataDirGray;
std::string ResendDataDir(const config::AgentConfig& cfg);
std::string ResendDataDirGray(const config::AgentConfig& cfg);

}  // namespace k3::delivery
