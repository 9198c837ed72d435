// What the helper's client check adds to each call: the tracer, whether the client is dumpable,
// and its executable memory (the mapping table, the page table of its code and the files behind
// it). Measured on a running app whose process id QUIL_BENCH_PEER_PID names, which is the figure
// that counts (its mappings are Qt's, gRPC's, OpenSSL's and the rest), else on this small program.
// Run: scripts/build bench, then as root
//      QUIL_BENCH_PEER_PID=$(pgrep -x quilvpn) build/bench/bin/peer_check_bench
#include "tunnel-helper/process_inspection.h"
#include "tunnel-helper/trusted_file.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using quil::helper::FileTrust;
using quil::helper::ProcessInspection;

pid_t inspected() {
    const char* pid = std::getenv("QUIL_BENCH_PEER_PID");
    return pid != nullptr ? static_cast<pid_t>(std::stoi(pid)) : ::getpid();
}

void BM_CheckAtEveryCall(benchmark::State& state) {
    const pid_t pid = inspected();
    const FileTrust trust;
    for (auto _ : state) {
        auto traced = ProcessInspection::traced(pid);
        auto attachable = ProcessInspection::attachable(pid);
        auto mappings = ProcessInspection::executableMappings(pid, trust);
        benchmark::DoNotOptimize(traced);
        benchmark::DoNotOptimize(attachable);
        benchmark::DoNotOptimize(mappings);
    }
}
BENCHMARK(BM_CheckAtEveryCall)->Unit(benchmark::kMicrosecond);

}  // namespace
