#include "tunnel-helper/process_inspection.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "helper_test_support.h"
#include "tests/support/code_injection.h"
#include "quil_build_paths.h"

namespace quil::helper {
namespace {

using CodeInjection = quil::test::CodeInjection;

// A tracer may hold any thread of a process; the app runs many. Reading the status of each
// thread needs no rights over a non-dumpable process, so this holds for any user.
TEST(ProcessInspectionTest, ATracerOfAnyThreadIsSeen) {
    const auto byThisProcess = "traced by process " + std::to_string(::getpid());
    pid_t tracedThread = -1;
    test::PeerStart untraced;
    test::PeerStart leaderTraced;
    leaderTraced.traced = true;
    test::PeerStart threadTraced;
    threadTraced.fromItsStart = [&tracedThread](pid_t peer) {
        tracedThread = CodeInjection::keepOnlyItsNextThreadTraced(peer);
        return tracedThread > 0;
    };
    // The leak check at its exit would need to trace it, and a tracer may still be there.
    for (auto* start : {&untraced, &leaderTraced, &threadTraced}) {
        start->environment = {"ASAN_OPTIONS=detect_leaks=0"};
    }
    const struct {
        const char* name;
        const test::PeerStart& start;
        std::optional<std::string> reason;
    } cases[] = {
        {"no tracer", untraced, std::nullopt},
        {"its first thread traced", leaderTraced, byThisProcess},
        {"only its second thread traced", threadTraced, byThisProcess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tracedThread = -1;
        test::PeerProcess peer(QUIL_TEST_PEER_BINARY, {"--thread", "--idle"}, c.start);
        const auto refusal = ProcessInspection::traced(peer.pid());
        if (c.reason) {
            EXPECT_TRUE(refusal && refusal->starts_with(*c.reason)) << refusal.value_or("none");
        } else {
            EXPECT_EQ(refusal, std::nullopt);
        }
        if (tracedThread > 0) {
            // Its end is reported to its tracer first; only then can the process be reaped.
            ::kill(peer.pid(), SIGKILL);
            ::waitpid(tracedThread, nullptr, __WALL);
        }
    }
}

// What cannot be read is refused: a process that does not exist has no threads to read.
TEST(ProcessInspectionTest, RefusesWhatCannotBeRead) {
    int highest = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> highest;
    ASSERT_GT(highest, 0);
    EXPECT_NE(ProcessInspection::traced(highest + 1), std::nullopt);
}

}  // namespace
}  // namespace quil::helper
