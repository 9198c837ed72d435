/*
 * Checks a stream that opens its source again after an error, an end or a throwing connect. The
 * waits double from 1 s up to 30 s and fall back to 1 s once an item arrives. A FakeClock supplies
 * the time, so a wait passes only when the test calls advance(). Openings are recorded as offsets
 * from the start and compared as the gaps between them.
 */
#include "app/core/utils/reconnecting_stream.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// A source whose behaviour each test scripts; it records when it was opened.
struct ScriptedSource {
    FakeClock& clock;
    std::vector<Duration> openedAt;
    // Initialised from the clock member, which therefore has to stay declared above it.
    MonoTime start = clock.monotonicNow();
    StreamController<int>* current = nullptr;
    // Owns the controllers opened so far. They live on the heap, so the current pointer stays
    // valid when the vector grows.
    std::vector<std::unique_ptr<StreamController<int>>> controllers;

    Stream<int> open() {
        openedAt.push_back(std::chrono::duration_cast<Duration>(clock.monotonicNow() - start));
        controllers.push_back(std::make_unique<StreamController<int>>());
        current = controllers.back().get();
        return current->stream();
    }
};

// Gives one value fewer than it gets, since the first opening has none before it; an empty or
// single-entry list gives an empty result.
std::vector<Duration> gaps(const std::vector<Duration>& times) {
    std::vector<Duration> out;
    for (std::size_t i = 1; i < times.size(); ++i) {
        out.push_back(times[i] - times[i - 1]);
    }
    return out;
}

TEST(ReconnectingStreamTest, BacksOffDoublingToThirtySecondsWhileTheSourceFails) {
    FakeClock clock;
    int opens = 0;
    std::vector<Duration> openedAt;
    const auto start = clock.monotonicNow();
    int errors = 0;
    auto stream = reconnectingStream<int>(
        [&]() -> Stream<int> {
            ++opens;
            openedAt.push_back(std::chrono::duration_cast<Duration>(clock.monotonicNow() - start));
            return Stream<int>::error(ErrorPtr::make(StateError(QStringLiteral("down"))));
        },
        [&](const ErrorPtr&) { ++errors; }, clock);
    bool sawError = false;
    auto sub = stream.listen([](const int&) {}, [&](const ErrorPtr&) { sawError = true; });
    // The doubling waits add up to 1 + 2 + 4 + 8 + 16 = 31 s, and five waits of 30 s bring that to
    // 181 s. The next opening would fall at 211 s, so 200 s yields exactly ten gaps.
    clock.advance(200s);
    EXPECT_EQ(gaps(openedAt), (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s}));
    // The very first failed opening is reported as well, so the counts match exactly.
    EXPECT_EQ(errors, opens);
    EXPECT_FALSE(sawError) << "errors never reach the result stream";
}

TEST(ReconnectingStreamTest, AnItemResetsTheDelayAndAnEndedSourceIsReopened) {
    FakeClock clock;
    ScriptedSource source{clock};
    std::vector<int> items;
    auto sub = reconnectingStream<int>([&] { return source.open(); }, {}, clock)
                   .listen([&](const int& v) { items.push_back(v); });
    // Listening must already have opened the source, or current would still be null here.
    source.current->addError(ErrorPtr::make(StateError(QStringLiteral("e1"))));  // wait 1 s
    clock.advance(1s);
    source.current->addError(ErrorPtr::make(StateError(QStringLiteral("e2"))));  // wait 2 s
    clock.advance(2s);
    source.current->add(7);  // resets to 1 s
    source.current->close();  // an end counts like a failure
    clock.advance(1s);
    // The source was reopened but gave no item. Opening alone does not reset the delay, so it
    // doubles from 1 s to 2 s.
    source.current->close();  // the next wait is 2 s
    clock.advance(2s);
    EXPECT_EQ(items, std::vector<int>{7});
    EXPECT_EQ(gaps(source.openedAt), (std::vector<Duration>{1s, 2s, 1s, 2s}));
}

TEST(ReconnectingStreamTest, CancelStopsThePendingReconnection) {
    FakeClock clock;
    ScriptedSource source{clock};
    auto sub = reconnectingStream<int>([&] { return source.open(); }, {}, clock)
                   .listen([](const int&) {});
    source.current->close();
    EXPECT_EQ(clock.pendingTimers(), 1u);
    sub.cancel();
    // Cancelling has to remove the timer itself, not just ignore it when it fires. The 60 s that
    // follow exceed the longest wait and confirm that nothing is reopened.
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(60s);
    EXPECT_EQ(source.openedAt.size(), 1u);
}

TEST(ReconnectingStreamTest, AConnectThatThrowsIsRetried) {
    FakeClock clock;
    int calls = 0;
    std::vector<QString> errors;
    auto sub = reconnectingStream<int>(
                   [&]() -> Stream<int> {
                       if (++calls < 3) {
                           throw SocketException(QStringLiteral("refused"), 111);
                       }
                       return Stream<int>::fromValues({1});
                   },
                   [&](const ErrorPtr& e) { errors.push_back(e->message()); }, clock)
                   .listen([](const int&) {});
    // Exactly the two waits needed: the calls fall at 0 s, 1 s and 1 + 2 = 3 s, and the first two
    // throw.
    clock.advance(3s);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(errors.size(), 2u);
}

}  // namespace
}  // namespace quil
