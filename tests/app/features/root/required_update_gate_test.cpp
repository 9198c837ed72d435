/*
 * Drives the required-update gate against a running widget tree and checks that demanding an
 * update hides the app beneath without unwinding it. One helper builds the covered app, with two
 * pages, an open dialog and focus in its field; the tests then change the update state and ask the
 * same helper whether that arrangement came back. The first three tests switch the demand on a
 * scripted updates object, while the last lets it come from a stored release policy and timed
 * network checks. Focus is process-wide, so the checks depend on which window was activated last.
 */
#include "app/features/root/required_update_gate.h"

#include "app/features/dialogs/dialog_view.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/data/mac_app_updates.h"
#include "app/quil/data/release_policy_loader.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "app/quil/ui/update/desktop_update_page.h"
#include "tests/support/async_test_util.h"
#include "tests/support/back_requests.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_desktop_app_updates.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/qt_printers.h"
#include "tests/support/release_policy_document.h"
#include "tests/support/release_policy_rig.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quil {
namespace {

using namespace std::chrono_literals;
using State = test::FakeDesktopAppUpdates::State;
using test::ScriptedReply;

using test::backButton;
using test::escape;

// Sends the key straight to the focused widget, so Qt's focus chain has moved by the time this
// returns. Some widget must hold the focus beforehand, since the event needs a receiver.
void tab(bool forward = true) {
    QKeyEvent press(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab, Qt::NoModifier);
    QApplication::sendEvent(QApplication::focusWidget(), &press);
}

// The root navigator as the app holds it, with a page over its home and a dialog open over that
// page whose field has the focus, under a gate on a shown window.
class GatedApp {
public:
    // The clock is kept by pointer, so it must outlive this object. The pages and dialog go onto
    // the navigator before the gate takes it, so the gate starts over an app already in use.
    GatedApp(std::shared_ptr<DesktopAppUpdates> updates, test::FakeClock& clock)
        : root(new RootNavigator(nullptr, &clock)) {
        auto* home = new QWidget();
        new QLineEdit(home);
        root->setHome(home);
        settings->setObjectName(QStringLiteral("settings-field"));
        root->push(settingsPage, {QStringLiteral("/settings")});
        auto* dialogLayout = new QVBoxLayout(dialog);
        dialogLayout->addWidget(dialogField);
        root->showDialog(dialog);
        gate = new RequiredUpdateGate(std::move(updates), root, lifecycle, &clock);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(gate);
        window.resize(440, 760);
        window.show();
        // QApplication::focusWidget() reports the focus within the active window, so the window is
        // shown and activated before the dialog field takes the focus. Building a second GatedApp
        // moves the activation to that one.
        QApplication::setActiveWindow(&window);
        dialogField->setFocus();
    }

    // Null while nothing is demanded, otherwise the navigator laid over the app.
    RootNavigator* nested() const { return gate->requiredNavigator(); }
    QWidget* focus() const { return QApplication::focusWidget(); }
    // Everything beneath as it was: both pages, the dialog, and the focus in its field.
    void expectBeneathAsItWas() const {
        EXPECT_TRUE(root->isVisible());
        EXPECT_EQ(root->routeNames(), (QStringList{QStringLiteral("/"), QStringLiteral("/settings")}));
        ASSERT_EQ(root->dialogs().size(), 1u);
        EXPECT_EQ(root->dialogs().front(), dialog);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(focus(), dialogField);
    }

    // Declared ahead of the window, so it is destroyed after the window and the gate inside it.
    std::shared_ptr<test::FakeAppLifecycle> lifecycle = std::make_shared<test::FakeAppLifecycle>();
    QWidget window;
    RootNavigator* root;
    QWidget* settingsPage = new QWidget();
    QLineEdit* settings = new QLineEdit(settingsPage);
    DialogView* dialog = new DialogView();
    QLineEdit* dialogField = new QLineEdit();
    RequiredUpdateGate* gate = nullptr;
};

class RequiredUpdateGateTest : public ::testing::Test {
protected:
    // Changes one field on a copy of the current state, so version and notes stay as they were.
    // Deferred deletions are flushed by hand because the test does not return to an event loop
    // that would carry them out.
    void require(bool required) {
        State state = updates->state();
        state.requiresUpdate = required;
        updates->set(state);
        // A lifted gate's navigator goes once the turn ends.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    const QuilThemeInstallation theme;
    test::FakeClock clock;
    std::shared_ptr<test::FakeDesktopAppUpdates> updates = std::make_shared<test::FakeDesktopAppUpdates>(
        State{.version = QStringLiteral("1.5.0"), .notes = QStringLiteral("- Быстрее\n- Надёжнее")});
};

TEST_F(RequiredUpdateGateTest, WithoutUpdatesOrRequirementTheChildIsAllThereIs) {
    GatedApp withoutUpdates(nullptr, clock);
    EXPECT_EQ(withoutUpdates.nested(), nullptr);
    // Checked before the second app exists, because that one takes over the active window and with
    // it the focus.
    withoutUpdates.expectBeneathAsItWas();

    GatedApp notRequired(updates, clock);
    EXPECT_EQ(notRequired.nested(), nullptr);
    notRequired.expectBeneathAsItWas();
    escape(notRequired.dialogField);
    EXPECT_TRUE(notRequired.root->dialogs().empty()) << "back requests reach the app's own navigator";
}

TEST_F(RequiredUpdateGateTest, TheRequiredPageCoversEverythingAndNoBackRequestRemovesIt) {
    GatedApp app(updates, clock);
    require(true);
    RootNavigator* nested = app.nested();
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->objectName(), QStringLiteral("desktop-required-update-navigator"));
    auto* page = qobject_cast<DesktopUpdatePage*>(nested->home());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->use(), UpdatePageUse::required);
    EXPECT_TRUE(page->isVisible());
    EXPECT_FALSE(page->findChild<QToolButton*>(QStringLiteral("back"))->isVisible()) << "no title-bar way back";
    EXPECT_FALSE(app.root->isVisible()) << "hidden, with its dialog";
    EXPECT_FALSE(app.dialog->isVisible());
    EXPECT_EQ(app.root->parentWidget(), app.gate) << "still in the tree";
    EXPECT_TRUE(nested->isAncestorOf(app.focus()));

    // Two steps forward and one back, four times over: presses 0 and 1 go forward, 2 goes back.
    // The 12 presses make a net 4 steps forward, so focus is tried in both directions and from
    // several positions.
    for (int press = 0; press < 12; ++press) {
        tab(press % 3 != 2);
        ASSERT_TRUE(nested->isAncestorOf(app.focus())) << "focus stays on the required page, press " << press;
    }
    // Three separate routes to going back: the Escape key, the back button and a direct call. With
    // a single page on the navigator, each must leave it in place.
    escape(app.focus());
    backButton(page);
    nested->handleBack();
    EXPECT_EQ(nested->pageCount(), 1);
    EXPECT_EQ(app.nested(), nested);
    EXPECT_EQ(app.root->routeNames().size(), 2) << "nothing beneath is popped";
    EXPECT_EQ(app.root->dialogs().size(), 1u) << "nor its dialog closed";

    page->findChild<QAbstractButton*>(QStringLiteral("app-update-details-row"))->click();
    EXPECT_EQ(nested->routeNames(), (QStringList{QStringLiteral("/update"), QStringLiteral("/update/details")}));
    escape(app.focus());
    EXPECT_EQ(nested->pageCount(), 1) << "the notes page can be left";

    require(false);
    EXPECT_EQ(app.nested(), nullptr);
    // The lifted navigator has to be gone from the tree, not just hidden, which relies on the
    // flush inside require().
    EXPECT_TRUE(app.gate->findChildren<RootNavigator*>(QString::fromLatin1(RequiredUpdateGate::kNavigatorName)).isEmpty());
    app.expectBeneathAsItWas();
}

TEST_F(RequiredUpdateGateTest, ANewUpdatesObjectReplacesThePage) {
    GatedApp app(updates, clock);
    require(true);
    auto next = std::make_shared<test::FakeDesktopAppUpdates>(
        State{.phase = DesktopUpdatePhase::ready, .version = QStringLiteral("1.6.0"), .requiresUpdate = true});
    app.gate->setUpdates(next);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_NE(app.nested(), nullptr);
    auto* action = app.nested()->home()->findChild<QPushButton*>(QStringLiteral("app-update-action"));
    EXPECT_EQ(action->text(), QStringLiteral("Установить"));
    action->click();
    EXPECT_EQ(next->calls, QStringList{QStringLiteral("install")});
    // The click reached the new object alone, so the replaced page holds no route to the old one.
    EXPECT_TRUE(updates->calls.isEmpty());

    // Changes the replaced object; the current one still demands the update, so the gate must stay
    // up.
    require(false);
    EXPECT_NE(app.nested(), nullptr) << "the previous object no longer counts";
    app.gate->setUpdates(nullptr);
    EXPECT_EQ(app.nested(), nullptr);
    app.expectBeneathAsItWas();
}

// The installed build is 57. Against it, the policy document made with 60 blocks the app and the
// one made with 57 does not, so an equal build is enough.
QCoro::Task<AppInfoEntity> installedApp() {
    co_return AppInfoEntity{.version = QStringLiteral("1.4.2"), .buildNumber = QStringLiteral("57")};
}

// The app's updates over the real release policy (host store, service stand-in) with the native
// updater scripted: configured, idle, checks answered.
TEST(RequiredUpdateGateOverThePolicyTest, ACachedDemandBlocksTheAppUntilACheckLiftsIt) {
    const QuilThemeInstallation theme;
    test::ReleasePolicyRig rig;
    // Stored before any check runs, so the demand is on hand even when the service stays silent.
    rig.store(test::releasePolicyDocument("1.5.0", 60).dump());
    // The service takes the request and never answers; the second check finds the demand lowered.
    ScriptedReply silent = ScriptedReply::ok(test::releasePolicyDocument("1.5.0", 60).dump());
    silent.holdHead = true;
    rig.origin.script(test::ReleasePolicyRig::kPath,
                      std::vector<ScriptedReply>{silent, ScriptedReply::ok(test::releasePolicyDocument("1.5.0", 57).dump())});
    test::FakeNativeHost updater(rig.clock);
    const QString channel = QString::fromLatin1(MacAppUpdates::kChannel);
    updater.answer(channel, QStringLiteral("configure"), true);
    updater.answer(channel, QStringLiteral("check"), true);
    auto backend = std::make_unique<PublishedMacPolicyBackend>(installedApp, rig.policy(), ReleasePolicyLoader::endpoint());
    auto updates = std::make_shared<MacAppUpdates>(
        MacAppUpdates::defaultFeedLink(), std::make_unique<IosUpdateController>(std::move(backend), rig.clock),
        MethodChannel(channel, updater, rig.clock));
    GatedApp app(updates, rig.clock);

    auto first = test::startTask(updates->check());
    // Waits until the request has reached the service before moving the clock, so the whole 15
    // seconds are spent on a fetch under way.
    ASSERT_TRUE(test::spinUntil([&] { return rig.origin.hits(test::ReleasePolicyRig::kPath) == 1; }));
    rig.clock.advance(15s - 1ms);
    // Lets work that is already due run, so a gate that closed a millisecond early would show
    // here.
    test::FakeClock::drain();
    EXPECT_EQ(app.nested(), nullptr) << "the first check has not ended";
    rig.clock.advance(1ms);
    ASSERT_TRUE(test::spinUntil([&] { return app.nested() != nullptr; })) << "blocked at the fetch's limit";
    EXPECT_TRUE(test::waitReady(first));
    EXPECT_FALSE(app.root->isVisible());

    auto* action = app.nested()->home()->findChild<QPushButton*>(QStringLiteral("app-update-action"));
    // The button offers another check because the first one ended without an answer, leaving the
    // stored demand in force.
    EXPECT_EQ(action->text(), QStringLiteral("Повторить проверку"));
    EXPECT_TRUE(action->isEnabled());
    EXPECT_EQ(app.nested()->home()->findChild<QLabel*>(QStringLiteral("app-update-title"))->text(),
              QStringLiteral("Версия 1.5.0"));
    escape(app.focus());
    EXPECT_EQ(app.nested()->pageCount(), 1);
    EXPECT_EQ(app.root->routeNames().size(), 2) << "Escape pops nothing";

    // The second scripted reply comes at once and carries 57, so the demand ends without moving
    // the clock.
    action->click();
    ASSERT_TRUE(test::spinUntil([&] { return app.nested() == nullptr; })) << "a check without the demand lifts it";
    EXPECT_EQ(rig.origin.hits(test::ReleasePolicyRig::kPath), 2);
    // Clears away the lifted navigator before looking beneath, as require() does in the other
    // tests.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app.expectBeneathAsItWas();
    // Lets go of the reply still held from the first check before everything is torn down.
    rig.origin.release();
    updates->dispose();
}

}  // namespace
}  // namespace quil
