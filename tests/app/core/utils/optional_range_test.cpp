/*
 * Pins how a range with optional ends goes to text and back, how it compares and hashes, and how
 * the JSON converters carry ranges and intervals of whole seconds. A single number reads as the
 * minimum, and malformed input is answered with a FormatException.
 */
#include "app/core/utils/optional_range.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace quil {
namespace {

TEST(OptionalRangeTest, ParseAndFormat) {
    struct Case {
        QString text;
        bool allowEmpty;
        std::optional<int> min, max;
    };
    // The ends are not put in order: "30-10" stays min 30, max 10. Each text must also come back
    // unchanged from format().
    const Case cases[] = {
        {QStringLiteral("10-30"), false, 10, 30},
        {QStringLiteral("7"), false, 7, std::nullopt},
        {QString(), true, std::nullopt, std::nullopt},
        {QStringLiteral("30-10"), false, 30, 10},
    };
    for (const auto& c : cases) {
        const auto range = OptionalRange::parse(c.text, c.allowEmpty);
        EXPECT_EQ(range.min, c.min) << c.text.toStdString();
        EXPECT_EQ(range.max, c.max) << c.text.toStdString();
        EXPECT_EQ(range.format(), c.text);
    }
    EXPECT_EQ((OptionalRange{std::nullopt, 30}).format(), QStringLiteral("30"));
    EXPECT_EQ(OptionalRange::parse(QStringLiteral("30")), (OptionalRange{30, std::nullopt}))
        << "a max-only range reads back as a min";
}

TEST(OptionalRangeTest, ParseFailures) {
    // Empty text is refused unless the caller allows it. A missing minimum, as in "-5", is refused
    // too, so no text reads as a range with only a maximum.
    EXPECT_THROW(OptionalRange::parse(QString()), FormatException);
    EXPECT_THROW(OptionalRange::parse(QStringLiteral("-5")), FormatException);
    EXPECT_THROW(OptionalRange::parse(QStringLiteral("a-3")), FormatException);
    // EXPECT_THROW cannot look at the message, so the exception is caught by hand; FAIL() covers
    // the case where nothing is thrown.
    try {
        OptionalRange::parse(QStringLiteral("1-2-3"));
        FAIL();
    } catch (const FormatException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid range: 1-2-3"));
    }
}

TEST(OptionalRangeTest, EqualityAndHashAreByValue) {
    // The repeated {1, 2} collapses into one entry, while {1, none} and {none, 1} stay apart,
    // which leaves three.
    std::unordered_set<OptionalRange> set{{1, 2}, {1, 2}, {1, std::nullopt}, {std::nullopt, 1}};
    EXPECT_EQ(set.size(), 3u);
}

TEST(ConvertersTest, RangeAndIntervalJson) {
    EXPECT_EQ(OptionalRangeJsonConverter::toJson({10, 30}), "10-30");
    EXPECT_EQ(OptionalRangeJsonConverter::fromJson(""), OptionalRange{});
    // The part below a second is dropped: 90700 ms gives 90, not 91. Reading takes whole JSON
    // numbers, so 90.5 and the string "90" both throw.
    EXPECT_EQ(IntervalInSecondsConverter::toJson(std::chrono::milliseconds(90700)), 90);
    EXPECT_EQ(IntervalInSecondsConverter::fromJson(90), std::chrono::seconds(90));
    EXPECT_THROW(IntervalInSecondsConverter::fromJson(90.5), FormatException);
    EXPECT_THROW(IntervalInSecondsConverter::fromJson("90"), FormatException);
}

}  // namespace
}  // namespace quil
