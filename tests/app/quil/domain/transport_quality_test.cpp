/*
 * Checks how probe samples become a quality. The median of the successful latencies gives a level
 * from 1 to 4, failed probes cap it, and no success at all gives 0. Ready-made measurements go
 * through the same rules, and impossible input is refused with an ArgumentError.
 */
#include "app/quil/domain/transport_quality.h"

#include "app/core/error/app_error.h"
#include "tests/support/qt_printers.h"
#include "tests/support/transport_quality_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Sample = TransportQuality::Sample;

TEST(TransportQualityTest, SamplesGiveTheMedianLatencyAndACappedLevel) {
    // An empty sample is a failed probe; it counts as an attempt but not towards the median. With
    // an even number of successes the larger middle value is taken: 120 and 400 ms give 400. A
    // sample of 350,999 us is cut to 350 ms, which still reaches level 4.
    const struct {
        const char* name;
        std::vector<Sample> samples;
        int level;
        int successes;
        std::optional<int> latency;
    } cases[] = {
        {"three fast probes", {100ms, 200ms, 300ms}, 4, 3, 200},
        {"one failure caps level 3 at 2", {120ms, 400ms, std::nullopt}, 2, 2, 400},
        {"a slow median", {100ms, 800ms, 900ms}, 2, 3, 800},
        {"one success of three", {std::nullopt, 10ms, std::nullopt}, 1, 1, 10},
        {"nothing got through", {std::nullopt, std::nullopt, std::nullopt}, 0, 0, std::nullopt},
        {"two of two take the larger middle", {500ms, 300ms}, 3, 2, 500},
        {"whole milliseconds, truncated", {350999us, 1ms, 351ms}, 4, 3, 350},
        {"just above the second step", {751ms}, 2, 1, 751},
        {"above 1500 ms", {1501ms}, 1, 1, 1501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto quality = TransportQuality::fromSamples(c.samples);
        EXPECT_EQ(quality.level(), c.level);
        EXPECT_EQ(quality.successes(), c.successes);
        EXPECT_EQ(quality.attempts(), static_cast<int>(c.samples.size()));
        EXPECT_EQ(quality.latencyMs(), c.latency);
    }
}

TEST(TransportQualityTest, MeasurementsKeepWhatTheyWereGivenAndRefuseNonsense) {
    // A failure caps the level but keeps the latency as measured.
    const auto capped = TransportQuality::fromMeasurement(4, 100, 2);
    EXPECT_EQ(capped.level(), 2);
    EXPECT_EQ(capped.latencyMs(), 100);
    // Successes without a latency count as the lowest level that got through.
    EXPECT_EQ(TransportQuality::fromMeasurement(3, std::nullopt, 3).level(), 1);
    // No success drops whatever latency came along.
    EXPECT_EQ(TransportQuality::fromMeasurement(3, 100, 0).latencyMs(), std::nullopt);

    // In order: no attempts, negative successes, more successes than attempts, and a negative
    // latency.
    const struct {
        int attempts;
        std::optional<int> latency;
        int successes;
    } invalid[] = {{0, std::nullopt, 0}, {3, 100, -1}, {3, 100, 4}, {3, -1, 2}};
    for (const auto& c : invalid) {
        // A plain try block is used because the message is checked too; the line after the call is
        // reached only if nothing was thrown.
        try {
            TransportQuality::fromMeasurement(c.attempts, c.latency, c.successes);
            ADD_FAILURE() << c.attempts << " " << c.successes;
        } catch (const ArgumentError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid transport measurement"));
        }
    }
    // An empty list has its own message and does not fall through to the general one for zero
    // attempts.
    try {
        TransportQuality::fromSamples({});
        ADD_FAILURE() << "an empty measurement was accepted";
    } catch (const ArgumentError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Empty transport measurement"));
    }
}

}  // namespace
}  // namespace quil
