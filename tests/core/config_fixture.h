#pragma once

// The configuration record the configuration tests share: every field away from its default,
// several at the edge of their range or easy to get wrong on the way out and back (escapes,
// non-ASCII text, empty list entries). A new key gets its unusual value here, once.

#include <cstdint>
#include <memory>

#include "core/config.h"

namespace k3::config {

inline std::shared_ptr<AgentConfig> EveryFieldSet() {
  auto c = std::make_shared<AgentConfig>();
  c->SetIp("10.0.0.7");
  c->SetZk("127.0.0.1:2181,127.0.0.2:2181");
  c->plugin = {"/p<&>", "http://127.0.0.1:1988/x?a=1&b=2"};
  c->heartbeat = {"127.0.0.1:1", "/hb", true, -1, INT64_MAX, INT64_MIN, 7, 160, "mix64",
                  {"/ca", "/c", "/k"}};
  c->transfer = {"127.0.0.1:2", "/gray", true, 7, "tok\"en\u00e9", 0, {"/tca", "", ""}};
  c->SetTransferNs("/tr");
  c->SetTransferInterval(15);
  c->interval = {1, 2, 3, 4};
  c->SetIntervalNet(5);
  c->SetIntervalAgent(6);
  c->log = {"/var/log/a", "p_", ".txt", 1, 2, "WARN"};
  c->SetLogRetention(3600);
  c->limit = {true, true, 0.1, INT32_MIN};
  c->collector.ifaceprefix = {"eth", ""};
  c->collector.diskstats.device_name = {{"sd"}, {"loop", "ram"}};
  c->collector.filesys.file_system = {{"ext4"}, {}};
  c->collector.filesys.mount_device = {{}, {"/dev/loop"}};
  c->collector.filesys.mount_point = {{"/"}, {"/proc"}};
  c->collector.processes = {{"nginx", 1}, {"app \"x\".conf", 3}};
  c->collector.ports = {0, 22, UINT32_MAX};
  c->collector.klogrules = {{-5, "(?<=a)b\\1", "c", "fs"}};
  c->collector.klogfile = "/var/log/k\u00e9rn";
  c->collector.gather = "command";
  c->collector.klogsource = "kmsg";
  c->http = {true, 65535, false, 1 << 20};
  c->package = {100, 5, 10000};
  c->resend = {true, 60, 86400, "./var/resend", "./var/resend_gray", -1};
  c->resend.max_rate = 0.75;
  c->host.root = "/host";
  return c;
}

}  // namespace k3::config
