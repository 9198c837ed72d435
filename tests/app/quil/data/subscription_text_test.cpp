/*
 * Checks how a subscription body becomes lines: the text is kept if it starts with a known prefix
 * and is decoded as base64 otherwise, then split at every kind of line break and trimmed.
 */
#include "app/quil/data/subscription_text.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(SubscriptionTextTest, LinesSplitAtEveryBreakAndAreTrimmed) {
    // "\r\n" is one break but "\n\r" is two, giving three empty lines. Empty text still gives one
    // line. Trimming must also take U+FEFF, which QString::trimmed() keeps.
    const struct {
        QString text;
        QStringList lines;
    } cases[] = {
        {QString(), {QString()}},
        {QStringLiteral("a"), {QStringLiteral("a")}},
        {QStringLiteral("a\nb\r\nc\rd"), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}},
        {QStringLiteral("a\r\r\nb\n"), {QStringLiteral("a"), QString(), QStringLiteral("b"), QString()}},
        {QStringLiteral("\n\r"), {QString(), QString(), QString()}},
        {QStringLiteral(" \t\uFEFFa b\u00A0\r\n\u3000"), {QStringLiteral("a b"), QString()}},
    };
    // The copying and the view-based splitter must agree on each case.
    for (const auto& c : cases) {
        EXPECT_EQ(subscriptionLines(c.text), c.lines) << c.text.toStdString();
        QStringList viewed;
        for (const QStringView line : subscriptionLineViews(c.text)) {
            viewed << line.toString();
        }
        EXPECT_EQ(viewed, c.lines) << c.text.toStdString();
    }
}

TEST(SubscriptionTextTest, PlainBodiesAreKeptAndOthersReadAsBase64) {
    const std::initializer_list<QLatin1String> plain = {QLatin1String("vless://"), QLatin1String("#")};
    EXPECT_EQ(decodeSubscriptionBody(QStringLiteral("  vless://x\n"), plain), QStringLiteral("vless://x"));
    EXPECT_EQ(decodeSubscriptionBody(QStringLiteral("#c"), plain), QStringLiteral("#c"));
    // "VLESS://" is not plain (case counts), so it is read as base64, which it is not.
    EXPECT_THROW(decodeSubscriptionBody(QStringLiteral("VLESS://x"), plain), FormatException);
    // Whitespace inside the base64 is dropped before decoding.
    EXPECT_EQ(decodeSubscriptionBody(QStringLiteral("dmxl c3M6\n Ly94"), plain), QStringLiteral("vless://x"));
}

}  // namespace
}  // namespace quil
