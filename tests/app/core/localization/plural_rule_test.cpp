/*
 * Covers the choice of a plural form from a language and a number, and the text form of that
 * number. The first test supplies every form and shows which category each rule picks. The second
 * leaves forms out to show the fallback, and the last checks how PluralNumber prints whole and
 * fractional values.
 */
#include "app/core/localization/plural_rule.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// Every form names itself, so the chosen category is visible in the result.
PluralForms allForms() {
    return {QStringLiteral("zero"), QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("few"),
            QStringLiteral("many"), QStringLiteral("other")};
}

struct Case {
    const char* language;
    PluralNumber n;
    const char* form;
};

// A supplied zero form is used for 0 in every language tested, even the unknown "xx". Whole
// doubles count as integers, so 1.0 is one in English. French uses many for whole millions, but
// not for 1000000.5. Russian looks at the last digits: 21 is one and 22 is few, while 11, 12 and
// 111 are many, and fractions are other.
TEST(PluralRuleTest, ChoosesTheFormByTheLanguagesRule) {
    const Case cases[] = {
        {"en", 0, "zero"},  {"en", 1, "one"},    {"en", 1.0, "one"},   {"en", 2, "other"},
        {"en", 1.5, "other"}, {"en", 21, "other"}, {"ar", 2, "other"},  {"ar", 3, "other"},
        {"zh", 1, "one"},   {"xx", 0, "zero"},
        {"fr", 0, "zero"},  {"fr", 1, "one"},    {"fr", 1.5, "one"},   {"fr", 2, "other"},
        {"fr", 0.5, "other"}, {"fr", 1000000, "many"}, {"fr", 2000000, "many"}, {"fr", 1000000.5, "other"},
        {"ru", 0, "zero"},  {"ru", 1, "one"},    {"ru", 21, "one"},    {"ru", 2, "few"},
        {"ru", 4, "few"},   {"ru", 22, "few"},   {"ru", 5, "many"},    {"ru", 11, "many"},
        {"ru", 12, "many"}, {"ru", 111, "many"}, {"ru", 20, "many"},   {"ru", 1.5, "other"},
        {"ru", 2.5, "other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PluralRule::select(QString::fromLatin1(c.language), c.n, allForms()), c.form)
            << c.language << " " << c.n.toString().toStdString();
    }
}

TEST(PluralRuleTest, AFormNotGivenFallsBackToOther) {
    // The designated initialiser names only other. Russian 2 and 5 would pick few and many, but
    // must reach other because those forms are absent.
    const PluralForms onlyOther{.other = QStringLiteral("other")};
    for (const char* language : {"en", "fr", "ru"}) {
        for (PluralNumber n : {PluralNumber(0), PluralNumber(1), PluralNumber(2), PluralNumber(5)}) {
            EXPECT_EQ(PluralRule::select(QString::fromLatin1(language), n, onlyOther), "other") << language;
        }
    }
    // French alone takes the one form for zero when the entry gives no zero form.
    const PluralForms oneAndOther{.one = QStringLiteral("one"), .other = QStringLiteral("other")};
    EXPECT_EQ(PluralRule::select(QStringLiteral("fr"), 0, oneAndOther), "one");
    // English has no such step, so 0 goes straight to other.
    EXPECT_EQ(PluralRule::select(QStringLiteral("en"), 0, oneAndOther), "other");
}

// Whole doubles print without a decimal part, and 2000000.0 is written out in full, not with an
// exponent.
TEST(PluralRuleTest, NumbersKeepTheirDefaultTextForm) {
    EXPECT_EQ(PluralNumber(3).toString(), "3");
    EXPECT_EQ(PluralNumber(1.5).toString(), "1.5");
    EXPECT_EQ(PluralNumber(1.0).toString(), "1");
    EXPECT_EQ(PluralNumber(2000000.0).toString(), "2000000");
    EXPECT_EQ(PluralNumber(-7).toString(), "-7");
}

}  // namespace
}  // namespace quil
