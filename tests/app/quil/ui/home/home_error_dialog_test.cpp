/*
 * Checks the dialog that lists the home's errors and marks them as seen once it has gone. Entries
 * are raised in an error center, showHomeErrorDialog puts the dialog on a navigator and returns a
 * task, and that task finishes after the dialog has ended, however it ended. The tests wait for
 * the task before they look at the marks. The line with the time and status of an entry is checked
 * separately, in a fixed time zone.
 */
#include "app/quil/ui/home/home_error_dialog.h"

#include "app/features/root/root_navigator.h"
#include "app/quil/domain/home_error_center.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/zone_scope.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// The cards come in the order in which the dialog holds them as children, which the tests read as
// the order on view. The object name carries the entry's id, as in "home-error-entry-2".
QStringList cardIds(const QWidget* dialog) {
    QStringList ids;
    for (const auto* card : dialog->findChildren<HomeErrorEntryCard*>()) {
        ids << card->objectName();
    }
    return ids;
}

class HomeErrorDialogTest : public ::testing::Test {
protected:
    HomeErrorDialogTest() {
        window.resize(800, 600);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(navigator);
        navigator->setHome(new QLabel(QStringLiteral("home")));
        window.show();
        // The returned subscription is kept in a member, so the counting lasts as long as the
        // fixture. That member is declared last and goes first, before the counter and the center
        // it is tied to.
        m_listening = center->addListener([this]() { ++notifications; });
    }

    // Gives null when there is no dialog, when there is more than one, and when the single one is
    // of another type, so a test needs just one check before it goes on.
    HomeErrorDialog* shownDialog() const {
        const auto dialogs = navigator->dialogs();
        return dialogs.size() == 1 ? dynamic_cast<HomeErrorDialog*>(dialogs.front()) : nullptr;
    }

    // The clock comes first because both the center and the navigator are given it, and members
    // are destroyed in reverse order.
    FakeClock clock;
    std::shared_ptr<HomeErrorCenter> center =
        std::make_shared<HomeErrorCenter>(clock, [](const HomeErrorEntry&) {});
    QWidget window;
    RootNavigator* navigator = new RootNavigator(nullptr, &clock);
    int notifications = 0;

private:
    Subscription m_listening;
};

TEST(HomeErrorStatusLineTest, TheLocalTimeAndTheStatusWord) {
    // In this notation the sign is reversed: "MSK-3" lies three hours ahead of UTC. It has to be
    // set before the local times below are built.
    test::ZoneScope zone("MSK-3");
    const QDateTime at(QDate(2027, 3, 3), QTime(9, 5), Qt::LocalTime);
    const QDateTime later = at.addSecs(60);
    // The second row is both resolved and superseded, and superseded decides the word. In the last
    // row 23:59 UTC plus three hours is 02:59 on the next day, so the date changes along with the
    // time.
    const struct {
        HomeErrorEntry entry;
        QString line;
    } rows[] = {
        {{.id = 1, .at = at}, QStringLiteral("03.03 · 09:05 · Актуально")},
        {{.id = 2, .at = at, .resolvedAt = later, .superseded = true}, QStringLiteral("03.03 · 09:05 · Обновлено")},
        {{.id = 3, .at = at, .resolvedAt = later}, QStringLiteral("03.03 · 09:05 · Устранено")},
        // Kept in another zone, shown in the local one.
        {{.id = 4, .at = QDateTime(QDate(2027, 12, 31), QTime(23, 59), QTimeZone::utc())},
         QStringLiteral("01.01 · 02:59 · Актуально")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(homeErrorStatusLine(row.entry), row.line) << row.entry.id;
    }
}

TEST_F(HomeErrorDialogTest, AnEmptyCentreShowsItsLeadAndMarksNothing) {
    auto shown = test::startTask(showHomeErrorDialog(navigator, center));
    auto* dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->objectName(), QStringLiteral("home-error-dialog"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("lead"))->text(), QStringLiteral("Ошибок пока нет"));
    EXPECT_TRUE(cardIds(dialog).isEmpty());
    dialog->findChild<QPushButton*>(QStringLiteral("home-error-close"))->click();
    test::waitReady(shown);
    EXPECT_TRUE(navigator->dialogs().empty());
    // The center notifies nobody if there was nothing to mark, so closing an empty dialog causes
    // no redraw elsewhere.
    EXPECT_EQ(notifications, 0) << "nothing to mark";
}

TEST_F(HomeErrorDialogTest, EntriesNewestFirstAndEveryShownOneMarkedSeenOnDismissal) {
    center->update(QStringLiteral("connection"), QStringLiteral("Ошибка"), QStringLiteral("первая"));
    // A second error from the same source replaces the first as the current one, but both stay
    // listed. The ids count up from 1, so this one is 2 and comes first.
    center->update(QStringLiteral("connection"), QStringLiteral("Ошибка"), QStringLiteral("вторая"));
    auto shown = test::startTask(showHomeErrorDialog(navigator, center));
    auto* dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("lead"))->text(),
              QStringLiteral("Ошибки сохраняются здесь после закрытия."));
    EXPECT_EQ(cardIds(dialog), (QStringList{"home-error-entry-2", "home-error-entry-1"}));
    const auto* older = dialog->findChild<HomeErrorEntryCard*>(QStringLiteral("home-error-entry-1"));
    EXPECT_TRUE(older->findChild<QLabel*>(QStringLiteral("status"))->text().endsWith(QStringLiteral("Обновлено")));

    // Raised while the dialog is up: it appears at once.
    center->update(QStringLiteral("desktop-update"), QStringLiteral("Обновление"), QStringLiteral("сбой"));
    EXPECT_EQ(cardIds(dialog).size(), 3);
    EXPECT_EQ(cardIds(dialog).front(), QStringLiteral("home-error-entry-3"));
    for (const auto& entry : center->entries()) {
        EXPECT_FALSE(entry.seen) << "marked only once it has gone";
    }

    // Dismissed by a back request rather than its button.
    navigator->handleBack();
    test::waitReady(shown);
    // Raised after the dialog has gone, so entry 4 was not shown and stays unseen. Entry 3 arrived
    // while the dialog was up and counts as shown, like 1 and 2.
    center->update(QStringLiteral("connection"), QStringLiteral("Ошибка"), QStringLiteral("после"));
    for (const auto& entry : center->entries()) {
        EXPECT_EQ(entry.seen, entry.id != 4) << entry.id;
    }
}

TEST_F(HomeErrorDialogTest, WhatWasShownIsMarkedAlsoWhenTheDialogEndsWithoutAResult) {
    center->update(QStringLiteral("connection"), QStringLiteral("Ошибка"), QStringLiteral("одна"));
    auto shown = test::startTask(showHomeErrorDialog(navigator, center));
    ASSERT_NE(shownDialog(), nullptr);
    // The navigator goes while the dialog is up.
    delete navigator;
    // The window would have deleted the navigator, but a child deleted earlier takes itself off
    // its parent. The member is cleared because it would otherwise point to a dead widget.
    navigator = nullptr;
    test::waitReady(shown);
    // The task still finishes and marks the entry although nobody pressed anything, so the marking
    // must not depend on the navigator being alive.
    EXPECT_TRUE(center->entries().front().seen);
}

}  // namespace
}  // namespace quil
