/*
 * Checks that text put on the desktop clipboard reads back unchanged, and that setting a null
 * string makes the next read nullopt, not an empty string.
 */
#include "app/core/utils/clipboard.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(ClipboardTest, TheDesktopClipboardKeepsPlainTextAndGivesNothingWhenEmpty) {
    QtClipboard clipboard;
    clipboard.setText(QStringLiteral("https://quilvpn.example/invite#code"));
    EXPECT_EQ(clipboard.text(), QStringLiteral("https://quilvpn.example/invite#code"));
    clipboard.setText(QString());
    EXPECT_EQ(clipboard.text(), std::nullopt);
}

}  // namespace
}  // namespace quil
