#include "app/core/time/iso_time.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono;

WallTime at(sys_days day, microseconds time) {
    return WallTime(day + time);
}

TEST(IsoTimeTest, WritesMillisecondsAndMicrosecondsOnlyWhenThere) {
    const sys_days day = 2026y / March / 1;
    EXPECT_EQ(formatIsoUtc(at(day, 7h + 5min)), QStringLiteral("2026-03-01T07:05:00.000Z"));
    EXPECT_EQ(formatIsoUtc(at(day, 7h + 123ms)), QStringLiteral("2026-03-01T07:00:00.123Z"));
    EXPECT_EQ(formatIsoUtc(at(day, 23h + 59min + 59s + 1us)), QStringLiteral("2026-03-01T23:59:59.000001Z"));
    EXPECT_EQ(formatIsoUtc(at(day, 1s) + nanoseconds(999)), QStringLiteral("2026-03-01T00:00:01.000Z"));
    EXPECT_EQ(formatIsoUtc(WallTime(-1us)), QStringLiteral("1969-12-31T23:59:59.999999Z"));
}

TEST(IsoTimeTest, ReadsTheWrittenFormAndItsNearForms) {
    const sys_days day = 2026y / March / 1;
    const struct {
        const char* text;
        std::optional<WallTime> expected;
    } cases[] = {
        {"2026-03-01T07:00:00.000Z", at(day, 7h)},
        {"2026-03-01T07:00:00.123456Z", at(day, 7h + 123456us)},
        {"2026-03-01T07:00:00.1234567Z", at(day, 7h + 123456us)},
        {"2026-03-01T07:00:00,5Z", at(day, 7h + 500ms)},
        {"2026-03-01T07:00:00Z", at(day, 7h)},
        {"2026-03-01T07:00Z", at(day, 7h)},
        {"2024-02-29T00:00:00Z", at(2024y / February / 29, 0us)},
        {"2026-03-01T10:00:00+03:00", std::nullopt},
        {"2026-03-01T07:00:00.000", std::nullopt},
        {"2026-03-01T07:00:00.000z", std::nullopt},
        {"2026-03-01T07:00:00.000Z\n", std::nullopt},
        {"2026-03-01 07:00:00Z", std::nullopt},
        {"20260301T070000Z", std::nullopt},
        {"2026-03-01T07:00:00.Z", std::nullopt},
        {"2026-03-01T07:00:00.1234567890Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-03-01T24:00:00Z", std::nullopt},
        {"2026-03-01T23:60:00Z", std::nullopt},
        {"2026-03-01T23:59:60Z", std::nullopt},
        {"+2026-03-01T00:00:00Z", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseIsoUtc(QString::fromLatin1(row.text)), row.expected);
    }
    const WallTime written = at(day, 13h + 14min + 15s + 16017us);
    EXPECT_EQ(parseIsoUtc(formatIsoUtc(written)), written);
}

}  // namespace
}  // namespace quil
