// The idle cost of the pieces an agent cannot do without, each alone in its own process:
//   idle_floor tick            a thread that wakes once a second and does nothing else
//   idle_floor grpc <target>   one connected gRPC channel (the agent's channel settings), no calls
//   idle_floor zk <hosts>      one ZooKeeper session with a 3 s time-out, no requests
//   idle_floor none            a process that only waits
// Each runs until killed; bench/idle_floor.sh measures them side by side with the agent.
#include <grpcpp/grpcpp.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

[[noreturn]] void WaitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

int Tick() {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    ++next.tv_sec;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

int Grpc(const char* target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "idle_floor: no connection to %s\n", target);
    return 1;
  }
  WaitForever();
}

void OnZkEvent(zhandle_t*, int, int, const char*, void*) {}

int Zk(const char* hosts) {
  zoo_set_debug_level(static_cast<ZooLogLevel>(0));
  zhandle_t* zh = zookeeper_init(hosts, OnZkEvent, 3000, nullptr, nullptr, 0);
  if (zh == nullptr) {
    std::fprintf(stderr, "idle_floor: zookeeper_init failed\n");
    return 1;
  }
  for (int i = 0; i < 100 && zoo_state(zh) != ZOO_CONNECTED_STATE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (zoo_state(zh) != ZOO_CONNECTED_STATE) {
    std::fprintf(stderr, "idle_floor: no session with %s\n", hosts);
    return 1;
  }
  std::fprintf(stderr, "idle_floor: session time-out granted %d ms\n", zoo_recv_timeout(zh));
  WaitForever();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "tick") == 0) return Tick();
  if (argc >= 3 && std::strcmp(argv[1], "grpc") == 0) return Grpc(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "zk") == 0) return Zk(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "none") == 0) WaitForever();
  std::fprintf(stderr, "usage: idle_floor tick | grpc <target> | zk <hosts> | none\n");
  return 2;
}
