// The number of processors the RPC library sizes itself by.
//
// The library asks for the host's processor count and sizes by it: its event-engine worker
// pool (one thread per processor), its executor (two per processor), the shards of its two
// timer lists (two per processor, each re-checked every second while anything is pending) and
// its per-processor statistics. On a 64-core host an idle agent would then hold 64 idle workers
// and its timer threads would wake tens of times a second. The agent makes a handful of unary
// calls at a time (the batch sender, the resend readers, the push routes' forwarding calls and
// the heartbeat loops), so it sizes the library by that instead of by the host.
//
// The agent program is linked with --wrap for both functions below (src/agent/CMakeLists.txt):
// every call of the library's functions inside the program reaches these. The library indexes
// its per-processor tables by the processor a thread runs on, so that number is folded into
// the count too. Programs that use the shared library (the tests, the sink) keep the library's
// own figures.

namespace {
// One: the pools' floors (two event-engine workers, which the library never goes below) and
// the executor's two threads serve the agent's calls; the timer lists get two shards each.
constexpr unsigned kRpcProcessors = 1;
}  // namespace

extern "C" unsigned __real_gpr_cpu_current_cpu();
extern "C" unsigned __wrap_gpr_cpu_num_cores();
extern "C" unsigned __wrap_gpr_cpu_current_cpu();

extern "C" unsigned __wrap_gpr_cpu_current_cpu() {
  return __real_gpr_cpu_current_cpu() % kRpcProcessors;
}

extern "C" unsigned __wrap_gpr_cpu_num_cores() { return kRpcProcessors; }
