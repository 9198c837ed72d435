/*
 * Pins the conversion between WallTime and ISO 8601 text. A formatter writes UTC, a strict reader
 * takes little more than the written form, and a lenient reader also takes offsets, local times
 * and compact dates. Both readers are driven by tables whose rows pair a text with the instant it
 * must give, or with nullopt when it must be refused. Where local time matters, a ZoneScope is
 * held during the reads, because a text without an offset means another instant in each zone.
 */
#include "app/core/time/iso_time.h"

#include "tests/support/qt_printers.h"
#include "tests/support/zone_scope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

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
    // One microsecond is no whole number of milliseconds, so the fraction grows from three digits
    // to six.
    EXPECT_EQ(formatIsoUtc(at(day, 23h + 59min + 59s + 1us)), QStringLiteral("2026-03-01T23:59:59.000001Z"));
    // Nanoseconds below a microsecond are dropped, not rounded up: the 999 leave a zero fraction,
    // which takes the three-digit form.
    EXPECT_EQ(formatIsoUtc(at(day, 1s) + nanoseconds(999)), QStringLiteral("2026-03-01T00:00:01.000Z"));
    // An instant before the epoch has to be split by rounding down. Truncating towards zero would
    // put it in second 0 of 1970 with a negative fraction.
    EXPECT_EQ(formatIsoUtc(WallTime(-1us)), QStringLiteral("1969-12-31T23:59:59.999999Z"));
}

TEST(IsoTimeTest, ReadsTheWrittenFormAndItsNearForms) {
    const sys_days day = 2026y / March / 1;
    // Fraction digits past the sixth are cut, so .1234567 gives 123456 us, while ten digits are
    // refused. The strict reader also refuses offsets, a lower-case z, a blank in place of T and a
    // signed year. February 29 is valid in 2024 but not in 2025, and hour 24 and second 60 are out
    // of range.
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
        {"9999-12-31T00:00:00Z", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseIsoUtc(QString::fromLatin1(row.text)), row.expected);
    }
    // 16017 us is 16 ms and 17 us, so this round trip goes through the six-digit form, .016017,
    // with its leading zero.
    const WallTime written = at(day, 13h + 14min + 15s + 16017us);
    EXPECT_EQ(parseIsoUtc(formatIsoUtc(written)), written);
}

using test::ZoneScope;

// POSIX zone strings count hours west of Greenwich as positive, so the -3 lies east of UTC, and a
// local 10:00 is 07:00 UTC.
TEST(IsoTimeTest, ReadsInstantsWithAZoneOrInLocalTime) {
    // Three hours east of UTC all year; local texts are read in it.
    const ZoneScope moscow("MSK-3");
    const sys_days day = 2026y / March / 1;
    const WallTime seven = at(day, 7h);
    // An offset is subtracted to reach UTC: 02:30 at -04:30 is 07:00. A date alone means local
    // midnight, here 21:00 UTC of the day before, and may not carry a Z. Offsets stop short of 24
    // hours and of 60 minutes. A signed six-digit year is read, yet year 20260 is refused because
    // a WallTime cannot hold it.
    const struct {
        const char* text;
        std::optional<WallTime> expected;
    } cases[] = {
        {"2026-03-01T07:00:00Z", seven},
        {"2026-03-01T07:00:00.000Z", seven},
        {"2026-03-01T10:00:00+03:00", seven},
        {"2026-03-01T10:00:00+0300", seven},
        {"2026-03-01T10:00+03", seven},
        {"2026-03-01T02:30:00-04:30", seven},
        {"2026-03-01 07:00:00 Z", seven},
        {"2026-03-01t07:00z", seven},
        {"2026-03-01T07Z", seven},
        {"20260301T070000Z", seven},
        {"+002026-03-01T07:00:00Z", seven},
        {"2026-03-01T07:00:00.123456789Z", at(day, 7h + 123456us)},
        {"2026-03-01T07:00:00,5Z", at(day, 7h + 500ms)},
        {"2026-03-01T10:00:00", seven},
        {"2026-03-01T10:00:00.25", at(day, 7h + 250ms)},
        {"2026-03-01", at(day, 0us) - 3h},
        {"2024-02-29T00:00:00Z", at(2024y / February / 29, 0us)},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-03-01T24:00:00Z", std::nullopt},
        {"2026-03-01T23:60:00Z", std::nullopt},
        {"2026-03-01T23:59:60Z", std::nullopt},
        {"2026-03-01T07:00:00+24:00", std::nullopt},
        {"2026-03-01T07:00:00+03:60", std::nullopt},
        {"2026-03-01T07:00:00.Z", std::nullopt},
        {"2026-03-01T07:00:00Z\n", std::nullopt},
        {"2026-03-01T", std::nullopt},
        {"2026-03-01Z", std::nullopt},
        {"01.03.2026 07:00", std::nullopt},
        {"", std::nullopt},
        // A WallTime holds nanoseconds in 64 bits: 1677 to 2262.
        {"2262-01-01T00:00:00Z", at(2262y / January / 1, 0us)},
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"1600-01-01T00:00:00Z", std::nullopt},
        {"+020260-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseIsoInstant(QString::fromLatin1(row.text)), row.expected);
    }
}

// The same wall clock text moves with the season: 12:00 is 11:00 UTC in January, one hour ahead,
// and 10:00 UTC in July, two hours ahead.
TEST(IsoTimeTest, LocalTimeFollowsTheZonesSummerTime) {
    // Central European rules: summer time from the last Sunday of March.
    const ZoneScope central("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(parseIsoInstant(QStringLiteral("2026-01-15T12:00:00")), at(2026y / January / 15, 11h));
    EXPECT_EQ(parseIsoInstant(QStringLiteral("2026-07-15T12:00:00")), at(2026y / July / 15, 10h));
}

}  // namespace
}  // namespace quil
