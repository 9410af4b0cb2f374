// Fuzzes the /proc/net/dev parser, with and without interface prefixes: the filtered reading is
// the unfiltered one restricted to the prefixes, and every total is the sum of its two
// directions (counters wrap as the kernel's do).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "collect/collectors/net_stat.h"
#include "quiet_log.h"

namespace {

int64_t Sum(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k3::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> prefixes = {"eth", "en", "bond"};
  std::vector<k3::collect::NetIf> all = k3::collect::ParseNetDev(text, {});
  std::vector<k3::collect::NetIf> some = k3::collect::ParseNetDev(text, prefixes);
  size_t j = 0;
  for (const auto& n : all) {
    if (n.TotalBytes != Sum(n.InBytes, n.OutBytes) ||
        n.TotalPackages != Sum(n.InPackages, n.OutPackages) ||
        n.TotalErrors != Sum(n.InErrors, n.OutErrors) ||
        n.TotalDropped != Sum(n.InDropped, n.OutDropped)) {
      std::abort();
    }
    bool wanted = false;
    for (const auto& p : prefixes) wanted = wanted || n.Iface.starts_with(p);
    if (!wanted) continue;
    if (j >= some.size() || some[j].Iface != n.Iface || some[j].TotalBytes != n.TotalBytes) {
      std::abort();
    }
    ++j;
  }
  if (j != some.size()) std::abort();
  return 0;
}
