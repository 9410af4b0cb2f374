// How evenly the heartbeat ring spreads agents over the heartbeat-service instances: for 3, 10,
// 50 and 200 instances, the load of the busiest instance over the mean load (1.00 is perfectly
// even), with CRC-32 and 20 points per instance (the default) against Mix64 with 160 and 320
// points. With points placed at random and one probe per key, the busiest instance's share of
// the ring lies about 2.3/sqrt(points) above the mean at 50 instances (160 points: 1.2-1.25);
// Mix64 looks a key up at two probes and takes the nearer point, which brings that to about
// 1.14 at 160 points and 1.07 at 320.
// The agents are 100,000 addresses of a few /16 networks, the way a fleet's addresses cluster;
// the instances sit in one /24 with one port, the way a service's instances do.
//
// Usage: ring_balance [agents]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "discovery/hash_ring.h"

namespace {

using k3::discovery::HashRing;
using k3::discovery::RingHash;

std::vector<std::string> Agents(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(fmt::format("10.{}.{}.{}", 16 + i / 65024 % 8, i / 254 % 256, 1 + i % 254));
  }
  return out;
}

double BusiestOverMean(int instances, int points, RingHash hash,
                       const std::vector<std::string>& agents) {
  HashRing ring(points, hash);
  for (int i = 0; i < instances; ++i) ring.Add(fmt::format("10.200.0.{}:7001", 1 + i));
  std::map<std::string, int> load;
  for (const auto& a : agents) ++load[ring.Get(a).value()];
  int busiest = 0;
  for (const auto& [instance, n] : load) busiest = std::max(busiest, n);
  const double mean = static_cast<double>(agents.size()) / instances;
  return busiest / mean;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: %s [agents]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> agents = Agents(n);
  fmt::print("busiest/mean instance load, {} agents\n", n);
  fmt::print("{:>10} {:>10} {:>10} {:>10}\n", "instances", "crc32/20", "mix64/160", "mix64/320");
  for (int instances : {3, 10, 50, 200}) {
    fmt::print("{:>10} {:>10.2f} {:>10.2f} {:>10.2f}\n", instances,
               BusiestOverMean(instances, 20, RingHash::kCrc32, agents),
               BusiestOverMean(instances, 160, RingHash::kMix64, agents),
               BusiestOverMean(instances, 320, RingHash::kMix64, agents));
  }
  return 0;
}
