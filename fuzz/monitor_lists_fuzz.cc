// Fuzzes the heartbeat service's list answers as the agent takes them in: the bytes are the
// answer as it arrives over RPC (first byte: 0 monitor items, 1 kernel-log keyword rules), stored
// into lists that already hold the configuration's entries. The merged lists must keep their
// bounds (size, port range, no repeated key, the configuration's entries first), and the keyword
// rules, compiled as the kernel-log watch compiles them, may only ever name one of the rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/stubs/logging.h>

#include "collect/klog/klog_match.h"
#include "collect/monitor_lists.h"
#include "quiet_log.h"

namespace {

using k3::collect::KlogConfList;
using k3::collect::kMaxListEntries;

kestrel3::MonitorProcess Proc(const char* name, int32_t type) {
  kestrel3::MonitorProcess p;
  p.set_processname(name);
  p.set_processtype(type);
  return p;
}

void FillConfig(k3::collect::MonitorLists& lists) {
  lists.SetConfigLists({Proc("sshd", 1), Proc("nginx: worker", 2)}, {22, 443},
                       {{1, "I/O error", "", "io"}, {2, "Out of memory", "", "oom"}});
}

void CheckItems(const k3::collect::MonitorLists& lists) {
  auto procs = lists.Processes();
  auto ports = lists.Ports();
  if (procs->size() > kMaxListEntries || ports->size() > kMaxListEntries) std::abort();
  if (procs->size() < 2 || (*procs)[0].processname() != "sshd" ||
      (*procs)[1].processname() != "nginx: worker") {
    std::abort();
  }
  if (ports->size() < 2 || (*ports)[0] != 22 || (*ports)[1] != 443) std::abort();
  std::set<std::pair<std::string, int32_t>> seen_procs;
  for (const auto& p : *procs) {
    if (!seen_procs.emplace(p.processname(), p.processtype()).second) std::abort();
  }
  std::set<uint32_t> seen_ports;
  for (uint32_t port : *ports) {
    if (port == 0 || port > k3::collect::kMaxPort || !seen_ports.insert(port).second) std::abort();
  }
}

void CheckRules(const k3::collect::MonitorLists& lists,
                const kestrel3::KernelLogConfResponse& reply) {
  if (!lists.KlogConfInited()) std::abort();
  std::shared_ptr<const KlogConfList> rules = lists.KlogRules();
  if (rules->size() > kMaxListEntries || rules->size() < 2) std::abort();
  if ((*rules)[0].name != "I/O error" || (*rules)[1].name != "Out of memory") std::abort();
  std::set<std::string_view> names;
  for (const auto& r : *rules) {
    if (!names.insert(r.name).second) std::abort();
  }
  k3::collect::KeywordMatcher matcher;
  auto check = [&](std::string_view message) {
    auto hit = matcher.Match(rules, message);
    if (hit && names.count(*hit) == 0) std::abort();
  };
  check("EXT4-fs error (device sda1): I/O error");
  check("Out of memory: Killed process 1234 (java)");
  // The service's own texts as messages: patterns meet the bytes they were written around.
  for (int i = 0; i < reply.klogconfs_size() && i < 4; ++i) check(reply.klogconfs(i).content());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k3::fuzz::SilenceLog();
  // Text fields with invalid UTF-8 are logged by the parser; the answer is refused all the same.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int,
                                     const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* bytes = data + 1;
  const int len = static_cast<int>(size - 1);
  k3::collect::MonitorLists lists;
  FillConfig(lists);
  if (data[0] % 2 == 0) {
    kestrel3::MonitorItemsResponse reply;
    if (!reply.ParseFromArray(bytes, len)) return 0;
    k3::collect::StoreServiceItems(reply, lists);
    CheckItems(lists);
  } else {
    kestrel3::KernelLogConfResponse reply;
    if (!reply.ParseFromArray(bytes, len)) return 0;
    k3::collect::StoreServiceKlogRules(reply, lists);
    CheckRules(lists, reply);
  }
  return 0;
}
