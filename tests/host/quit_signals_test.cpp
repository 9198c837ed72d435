#include "host/quit_signals.h"

#include "tests/support/event_loop_wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <vector>

namespace quil::host {
namespace {

struct sigaction currentAction(int signal) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    return action;
}

// Stands for whoever handled the signal before.
void otherOwnersHandler(int) {}

class QuitSignalsTest : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalsTest, ::testing::ValuesIn(QuitSignals::kSignals),
                         [](const auto& info) {
                             return std::string(QuitSignals::name(info.param));
                         });

TEST_P(QuitSignalsTest, SignalReachesTheEventLoopOnceAndTheNextOneGetsTheDefaultAction) {
    const int signal = GetParam();
    // Another owner's action, which must come back afterwards.
    struct sigaction previous {};
    previous.sa_handler = &otherOwnersHandler;
    sigemptyset(&previous.sa_mask);
    struct sigaction saved {};
    ::sigaction(signal, &previous, &saved);
    {
        std::vector<int> seen;
        QuitSignals quitSignals([&seen](int number) { seen.push_back(number); });
        ASSERT_EQ(::raise(signal), 0);
        // The handler only wrote to the pipe: nothing ran outside the event loop.
        EXPECT_TRUE(seen.empty());
        ASSERT_TRUE(test::spinUntil([&seen] { return !seen.empty(); }));
        EXPECT_EQ(seen, std::vector<int>{signal});
        EXPECT_EQ(currentAction(signal).sa_handler, SIG_DFL);
    }
    EXPECT_EQ(currentAction(signal).sa_handler, &otherOwnersHandler);
    ::sigaction(signal, &saved, nullptr);
}

}  // namespace
}  // namespace quil::host
