/*
 * Pins the text and integer forms that DbValueCodec gives to dates, durations and booleans.
 * Writing is checked against exact strings, reading against a known instant plus the time spec it
 * comes back with, and a round trip joins the two. Input that has no faithful form must throw
 * instead of being rounded or guessed.
 */
#include "app/core/db/db_value_codec.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

const QDate kDate(2024, 5, 1);
const QTime kNoon(12, 0, 0, 250);

TEST(DbValueCodecTest, WritesUtcWithZAndOtherTimesWithTheirOffset) {
    EXPECT_EQ(DbValueCodec::writeDateTime(QDateTime(kDate, kNoon, Qt::UTC)),
              QStringLiteral("2024-05-01T12:00:00.250Z"));
    EXPECT_EQ(DbValueCodec::writeDateTime(QDateTime(kDate, kNoon, Qt::OffsetFromUTC, 3 * 3600)),
              QStringLiteral("2024-05-01T12:00:00.250 +03:00"));
    EXPECT_EQ(
        DbValueCodec::writeDateTime(QDateTime(kDate, kNoon, Qt::OffsetFromUTC, -(5 * 3600 + 1800))),
        QStringLiteral("2024-05-01T12:00:00.250 -05:30"));
    // The offset here depends on the machine's time zone, so only the part before it is compared.
    const QDateTime local(kDate, kNoon, Qt::LocalTime);
    EXPECT_TRUE(
        DbValueCodec::writeDateTime(local).startsWith(QStringLiteral("2024-05-01T12:00:00.250 ")));
    // The form holds hours and minutes only, so an offset of 3 h 0 min 30 s is refused; cutting
    // off the 30 s would shift the instant.
    EXPECT_THROW(
        DbValueCodec::writeDateTime(QDateTime(kDate, kNoon, Qt::OffsetFromUTC, 3 * 3600 + 30)),
        ArgumentError);
}

TEST(DbValueCodecTest, ReadsOffsetsAsLocalTimeAndTheRestAsUtc) {
    const QDateTime instant(kDate, QTime(9, 0), Qt::UTC);
    // Every text names 09:00 UTC: 12:00 less 3 h, or 04:00 plus 5 h.
    for (const char* text : {"2024-05-01T12:00:00.000 +03:00", "2024-05-01T12:00:00+03:00",
                             "2024-05-01T12:00:00 +0300", "2024-05-01T12:00:00+03",
                             "2024-05-01T04:00:00.000 -05:00"}) {
        SCOPED_TRACE(text);
        const QDateTime read = DbValueCodec::readDateTime(QString::fromLatin1(text));
        EXPECT_EQ(read, instant);
        // QDateTime equality compares instants only, so the time spec needs its own check.
        EXPECT_EQ(read.timeSpec(), Qt::LocalTime);
    }
    for (const char* text : {"2024-05-01T09:00:00.000Z", "2024-05-01T09:00:00"}) {
        SCOPED_TRACE(text);
        const QDateTime read = DbValueCodec::readDateTime(QString::fromLatin1(text));
        EXPECT_EQ(read, instant);
        EXPECT_EQ(read.timeSpec(), Qt::UTC);
    }
    EXPECT_THROW(DbValueCodec::readDateTime(QStringLiteral("yesterday")), FormatException);
    EXPECT_THROW(DbValueCodec::readDateTime(QString()), FormatException);
}

TEST(DbValueCodecTest, RoundTripKeepsTheInstant) {
    // 2024-05-01 09:00:00.123 UTC; the odd milliseconds would expose a form that drops them.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(1714554000123);
    EXPECT_EQ(DbValueCodec::readDateTime(DbValueCodec::writeDateTime(local)), local);
    const QDateTime utc = local.toUTC();
    const QDateTime back = DbValueCodec::readDateTime(DbValueCodec::writeDateTime(utc));
    EXPECT_EQ(back, utc);
    EXPECT_EQ(back.timeSpec(), Qt::UTC);
}

TEST(DbValueCodecTest, DurationsAreWholeSecondsAndBooleansAnyNonZero) {
    EXPECT_EQ(DbValueCodec::writeDuration(Duration(90'700)), 90);
    // Truncation goes toward zero: -90.7 s gives -90, where rounding down would give -91.
    EXPECT_EQ(DbValueCodec::writeDuration(Duration(-90'700)), -90);
    EXPECT_EQ(DbValueCodec::readDuration(90), Duration(90'000));
    EXPECT_EQ(DbValueCodec::writeBool(true), 1);
    EXPECT_EQ(DbValueCodec::writeBool(false), 0);
    EXPECT_FALSE(DbValueCodec::readBool(0));
    EXPECT_TRUE(DbValueCodec::readBool(1));
    EXPECT_TRUE(DbValueCodec::readBool(-7));
}

}  // namespace
}  // namespace quil
