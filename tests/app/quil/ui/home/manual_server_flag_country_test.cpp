/*
 * Checks how a country code is read from the flag that opens a server name, and how the first
 * grapheme of a string is cut off. A table of names, built with indicators(), runs through one
 * parameterised test; the plain tests then feed each known code back through the reader and split
 * a few strings directly.
 */
#include "app/quil/ui/home/manual_server_flag_country.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// Regional indicator letters, U+1F1E6 (A) to U+1F1FF (Z).
QString indicators(const char* letters) {
    QString text;
    for (const char* c = letters; *c; ++c) {
        // "DE" gives U+1F1E9 and U+1F1EA, since D is 3 and E is 4 past A. Only capitals A to Z
        // land on indicators. Each point lies above U+FFFF and takes two QChars, hence the
        // conversion from UCS-4.
        const char32_t point = 0x1F1E6 + static_cast<char32_t>(*c - 'A');
        text += QString::fromUcs4(&point, 1);
    }
    return text;
}

// An absent text is nullopt and differs from an empty string; an absent expected value means that
// no country is read.
struct FlagCase {
    const char* name;
    std::optional<QString> text;
    std::optional<QString> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FlagCase.
void PrintTo(const FlagCase& row, std::ostream* out) {
    *out << row.name;
}

class ManualServerFlagCountry : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ManualServerFlagCountry, ReadsTheFlagThatOpensAServerName) {
    EXPECT_EQ(manualServerFlagCountry(GetParam().text), GetParam().expected);
}

const QString kVs16 = QString(QChar(0xFE0F));
// The flag of England: a black flag, the tag letters g b e n g and the cancel tag.
const QString kEngland = QString::fromUcs4(U"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F");

INSTANTIATE_TEST_SUITE_P(
    Cases, ManualServerFlagCountry,
    ::testing::Values(
        FlagCase{"the German flag", indicators("DE") + QStringLiteral(" Frankfurt"), QStringLiteral("de")},
        FlagCase{"the German flag with variation selector 16", indicators("DE") + kVs16 + QStringLiteral(" Frankfurt"),
                 QStringLiteral("de")},
        FlagCase{"a flag alone", indicators("US"), QStringLiteral("us")},
        FlagCase{"two flags: the first counts", indicators("NLFR") + QStringLiteral(" Amsterdam"),
                 QStringLiteral("nl")},
        FlagCase{"the European Union is no country", indicators("EU") + QStringLiteral(" Europe"), std::nullopt},
        FlagCase{"the United Nations are no country", indicators("UN"), std::nullopt},
        FlagCase{"the unknown region", indicators("XX") + QStringLiteral(" Somewhere"), std::nullopt},
        FlagCase{"one regional indicator", indicators("D") + QStringLiteral(" Frankfurt"), std::nullopt},
        FlagCase{"a flag in the middle of the name", QStringLiteral("Frankfurt ") + indicators("DE"), std::nullopt},
        FlagCase{"a subdivision flag of tags", kEngland + QStringLiteral(" London"), std::nullopt},
        FlagCase{"a leading space", QStringLiteral(" ") + indicators("DE") + QStringLiteral(" Frankfurt"),
                 std::nullopt},
        FlagCase{"an emoji that is no flag", QString::fromUcs4(U"\U0001F30D Earth"), std::nullopt},
        FlagCase{"empty", QString(), std::nullopt}, FlagCase{"absent", std::nullopt, std::nullopt}));

TEST(ManualServerFlagCountryTest, KnowsTheFlagSetsCodes) {
    const QStringList& codes = flagCodes();
    EXPECT_EQ(codes.size(), 253);
    EXPECT_FALSE(codes.contains(QStringLiteral("xx")));
    // The list equals its sorted copy only if it is already in ascending order.
    QStringList sorted = codes;
    sorted.sort();
    EXPECT_EQ(sorted, codes);
    for (const QString& code : codes) {
        // The array is a named local because indicators() walks its raw pointer up to the closing
        // zero.
        const QByteArray letters = code.toUpper().toLatin1();
        EXPECT_EQ(manualServerFlagCountry(indicators(letters.constData())), code);
    }
}

TEST(ManualServerFlagCountryTest, FirstGraphemeKeepsAFlagAndItsSelectorTogether) {
    // The flag is four QChars and the selector a fifth, so a cut by code unit or by code point
    // would split them.
    EXPECT_EQ(firstGrapheme(indicators("DE") + kVs16 + QStringLiteral("x")), indicators("DE") + kVs16);
    EXPECT_EQ(firstGrapheme(QStringLiteral("e\u0301x")), QStringLiteral("e\u0301"));
    EXPECT_EQ(firstGrapheme(QString()), QString());
}

}  // namespace
}  // namespace quil
