// What the helper's client check adds to each call: the tracer, whether the client is dumpable,
// and its executable memory (the mapping table, the page table of its code and the files behind
// it). Measured on a running app whose process id QUIL_BENCH_PEER_PID names, which is the figure
// that counts (its mappings are Qt's, gRPC's, OpenSSL's and the rest), else on this small program
// with as many threads as the app runs (each thread's status is read).
// Run: scripts/build bench, then as root
//      QUIL_BENCH_PEER_PID=$(pgrep -x quilvpn) build/bench/bin/peer_check_bench
#include "tunnel-helper/process_inspection.h"
#include "tunnel-helper/trusted_file.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

using quil::helper::FileTrust;
using quil::helper::ProcessInspection;

// The app's threads once its window is up.
constexpr int kAppThreads = 22;

pid_t startInspected() {
    if (const char* pid = std::getenv("QUIL_BENCH_PEER_PID")) {
        return static_cast<pid_t>(std::stoi(pid));
    }
    for (int i = 1; i < kAppThreads; ++i) {
        std::thread([] {
            for (;;) {
                ::pause();
            }
        }).detach();
    }
    return ::getpid();
}

pid_t inspected() {
    static const pid_t pid = startInspected();
    return pid;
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

// The tracer check alone: one status file per thread.
void BM_TracerOfEveryThread(benchmark::State& state) {
    const pid_t pid = inspected();
    for (auto _ : state) {
        auto traced = ProcessInspection::traced(pid);
        benchmark::DoNotOptimize(traced);
    }
}
BENCHMARK(BM_TracerOfEveryThread)->Unit(benchmark::kMicrosecond);

}  // namespace
