/*
 * Checks that sharing writes the text to a clipboard and reports the outcome through the
 * RootNavigator holding the pressed control. A fake clipboard records or refuses the write, and a
 * fake clock expires the message without real waiting. A control outside a navigator is covered
 * too, since the copy must not depend on having somewhere to show a message.
 */
#include "app/quil/ui/clipboard_share_sheet.h"

#include "app/features/root/root_navigator.h"
#include "tests/support/fake_clipboard.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QPushButton>

namespace quil {
namespace {

TEST(ClipboardShareSheetTest, PutsTheTextOnTheClipboardAndSaysSo) {
    const QString link = QStringLiteral("https://api.quilvpn.example/invite#token");
    const struct {
        const char* name;
        bool refuse;
        QStringList written;
        QString message;
    } cases[] = {
        {"copied", false, {link}, QStringLiteral("Ссылка скопирована")},
        {"refused", true, {}, QStringLiteral("Не удалось скопировать ссылку")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        auto clipboard = std::make_shared<test::FakeClipboard>();
        clipboard->failWrites = c.refuse;
        RootNavigator navigator(nullptr, &clock);
        auto* home = new QWidget;
        auto* button = new QPushButton(home);
        navigator.setHome(home);

        // The sheet gets no navigator, only a button that sits inside home. It is also a
        // temporary, so the message has to outlive it.
        ClipboardShareSheet(clipboard).share(link, button);
        EXPECT_EQ(clipboard->writes, c.written);
        EXPECT_EQ(navigator.message(), c.message);
        clock.advance(RootNavigator::kMessageDuration);
        EXPECT_TRUE(navigator.message().isEmpty());
    }
}

TEST(ClipboardShareSheetTest, AControlInNoNavigatorStillCopies) {
    auto clipboard = std::make_shared<test::FakeClipboard>();
    QPushButton loose;
    ClipboardShareSheet(clipboard).share(QStringLiteral("text"), &loose);
    EXPECT_EQ(clipboard->writes, QStringList{QStringLiteral("text")});
}

}  // namespace
}  // namespace quil
