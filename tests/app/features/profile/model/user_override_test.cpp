/*
 * Checks the JSON text form of UserOverride: a round trip through toStr and fromStr, then what the
 * reader fills in, converts or rejects.
 */
#include "app/features/profile/model/user_override.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(UserOverrideTest, TextFormRoundTrips) {
    UserOverride value;
    value.name = QStringLiteral("Режим");
    value.isAutoUpdateDisable = true;
    value.enableWarp = false;
    value.enableFragment = false;
    EXPECT_EQ(
        value.toStr(),
        QStringLiteral("{\"version\":1,\"name\":\"Режим\",\"isAutoUpdateDisable\":true,"
                       "\"updateInterval\":null,\"enableWarp\":false,\"enableFragment\":false}"));
    EXPECT_EQ(UserOverride::fromStr(value.toStr()), value);
    EXPECT_EQ(qHash(*UserOverride::fromStr(value.toStr())), qHash(value));
    // Absent text gives no value instead of an exception, unlike the text "null" below.
    EXPECT_FALSE(UserOverride::fromStr(std::nullopt));
}

TEST(UserOverrideTest, ReadingMigratesAndChecksTypes) {
    // A stored version 7 is read as 1, the fraction of 2.9 is cut to 2, and missing switches are
    // false.
    const auto read = UserOverride::fromStr(
        QStringLiteral("{\"version\": 7, \"name\": \"N\", \"updateInterval\": 2.9}"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 1);
    EXPECT_EQ(read->name, QStringLiteral("N"));
    EXPECT_FALSE(read->isAutoUpdateDisable);
    EXPECT_EQ(read->updateInterval, 2);
    EXPECT_FALSE(read->enableWarp);
    EXPECT_EQ(UserOverride::fromStr(QStringLiteral("{}")), UserOverride{});

    // Types are not converted: "2" is no number, and a version of 1.5 throws although a fractional
    // interval is accepted.
    for (const char* bad :
         {"{\"version\": \"7\"}", "{\"version\": 1.5}", "[]", "null", "not json", "{\"name\": 3}",
          "{\"enableWarp\": \"yes\"}", "{\"updateInterval\": \"2\"}"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(UserOverride::fromStr(QString::fromLatin1(bad)), FormatException);
    }
}

}  // namespace
}  // namespace quil
