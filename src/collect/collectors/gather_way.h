#pragma once

// The way host facts that could come from programs are gathered, read at every pass.

#include <memory>

#include "core/config.h"

namespace k3::collect {

// True unless the record `config` gives now asks for the shell pipelines (no record: native).
inline bool GatherNatively(const config::ConfigSource& config) {
  std::shared_ptr<config::AgentConfig> cfg = config();
  return cfg == nullptr || !config::GatherByCommand(cfg->collector);
}

}  // namespace k3::collect
