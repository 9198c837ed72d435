/*
 * Drives the home network reminder from end to end: its polling, the claim of a visit, the dialog
 * and the setting's switch. Calls go from the widget through the method channel to a real
 * HomeNetworkHandler, with a recorder between them that can hold, answer or fail a call. A test
 * sets the VPN, lifecycle and router by hand, advances the fake clock by one poll and then reads
 * the recorded calls. Work is queued, so the clock and the queue have to be drained before a
 * result is checked.
 */
#include "app/features/root/home_network_reminder.h"

#include "app/core/platform/missing_handler_exception.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/ui/settings/settings_switch_tile.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "host/home_network_handler.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_gateway_reader.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/recording_channel_handler.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;

// Both addresses are written to the routers file, so moving from one to the other is a change
// between two listed routers, not a departure.
constexpr auto kRouter = "aa:bb:cc:00:11:22";
constexpr auto kOtherRouter = "aa:bb:cc:00:11:33";
const QString kChannel = QString::fromLatin1(HomeNetworkReminder::kChannel);

// The reminder over the Linux native side of its channel (a fake gateway under it, every call
// recorded), the controller over a scripted gateway, the lifecycle set by hand and the 2 s checks
// on a fake clock. The reminder is the home of a shown window's root navigator.
class HomeNetworkReminderTest : public ::testing::Test {
public:
    // The routers file is written and closed before the handler over that folder is made. The
    // navigator is put in a shown window because the reminder's start waits for a paint.
    HomeNetworkReminderTest() {
        h.seed();
        QFile routers(folder.filePath(QString::fromLatin1(host::HomeNetworkHandler::kRoutersFile)));
        EXPECT_TRUE(routers.open(QIODevice::WriteOnly));
        routers.write(QByteArray(kRouter) + "\n" + kOtherRouter + "\n");
        routers.close();
        // The recorder wraps the real handler and shares its script with the test through native.
        // Calls without a scripted outcome go on to the handler.
        host.addHandler(std::make_unique<test::RecordingChannelHandler>(
            std::make_unique<host::HomeNetworkHandler>(host, folder.path().toStdString(), gateway), native));
        window.resize(600, 500);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigator);
        window.show();
    }

    ~HomeNetworkReminderTest() override {
        // The navigator goes first, while the host, the clock and the controller still exist. A
        // reminder going away sends a last "state" call, so the queue is drained before the
        // controller is disposed.
        delete window.layout();
        delete navigator;
        FakeClock::drain();
        h.controller->dispose();
    }

    // Makes the reminder and lets the window paint, so that "authorize" runs (unless held).
    HomeNetworkReminder& start() {
        reminder = new HomeNetworkReminder(new QLabel(QStringLiteral("home")), h.controller,
                                           HomeNetworkServices{&host, view.environment, &view.clock});
        // The navigator takes the reminder as its home. Tests that need a second one delete
        // navigator->home() and call this again.
        navigator->setHome(reminder);
        paint();
        return *reminder;
    }

    void paint() {
        bool painted = false;
        // The callback writes to a local variable, so this function must not return before it has
        // run. The wait below ensures that, and the drain then lets the work started by the paint
        // finish.
        RootNavigator::afterNextPaint(navigator, [&painted] { painted = true; });
        test::waitUntil([&] { return painted; });
        FakeClock::drain();
    }

    // Goes through the channel like the app's own switch, so the handler really stores the value.
    // A failed ASSERT leaves only this helper, not the calling test.
    void enable() { ASSERT_EQ(test::settle(channel.invoke(QStringLiteral("setEnabled"), true)), true); }
    // One poll: the clock moves by exactly one interval, then the queued calls and their answers
    // are run.
    void tick() {
        view.clock.advance(HomeNetworkReminder::kPollInterval);
        FakeClock::drain();
    }
    void settleAll() { FakeClock::drain(); }

    // The "state" arguments sent since the last look, and forgets them.
    std::vector<Json> takeStates() {
        std::vector<Json> states = native->argumentsOf(QStringLiteral("state"));
        // This forgets the calls of every method, not only "state", so a later count() or
        // argumentsOf() starts from here.
        native->calls.clear();
        return states;
    }
    int count(const QString& method) const { return static_cast<int>(native->argumentsOf(method).size()); }

    // Connected, enabled, behind the service's router: the dialog is on screen.
    HomeNetworkDialog* showDialog() {
        // The setting and the VPN are on before the reminder starts, and the router appears
        // afterwards, so the tick is the check that finds the visit. The result is null if no
        // dialog was shown.
        enable();
        h.connect();
        start();
        gateway->joinRouter(kRouter);
        tick();
        return reminder->dialog();
    }

    test::ViewTestEnvironment view;
    test::QuilControllerHarness h;
    QTemporaryDir folder;
    std::shared_ptr<test::FakeGatewayReader> gateway = std::make_shared<test::FakeGatewayReader>();
    std::shared_ptr<test::RecordingChannelHandler::Script> native =
        std::make_shared<test::RecordingChannelHandler::Script>();
    host::NativeHost host;
    // Refers to the host and the clock, so it is declared after both and destroyed before them.
    MethodChannel channel{kChannel, host, view.clock};
    QWidget window;
    // Owned by the window once it is in the layout, but deleted by hand in the destructor to fix
    // the order.
    RootNavigator* navigator = new RootNavigator(nullptr, &view.clock);
    HomeNetworkReminder* reminder = nullptr;
};

TEST_F(HomeNetworkReminderTest, WhileThePollingIsOffOnlyStateFalseIsSentAndNothingBeforeAuthorize) {
    // Holding the answer keeps the reminder in its starting phase, so the test can change the VPN
    // and the lifecycle before authorisation is complete.
    Completer<Json> authorize = native->hold(QStringLiteral("authorize"));
    start();
    // Unlike "state", the "connection" report does not wait for "authorize".
    EXPECT_EQ(native->argumentsOf(QStringLiteral("connection")), std::vector<Json>{false});
    view.setLifecycle(AppLifecycleState::inactive);
    h.connect();
    settleAll();
    EXPECT_TRUE(takeStates().empty()) << "nothing before \"authorize\" completed";

    authorize.complete(true);
    settleAll();
    EXPECT_TRUE(reminder->authorized());
    EXPECT_EQ(takeStates(), std::vector<Json>{false}) << "connected, but in the background";
    view.setLifecycle(AppLifecycleState::hidden);
    settleAll();
    EXPECT_EQ(takeStates(), std::vector<Json>{false});
    tick();
    EXPECT_TRUE(takeStates().empty()) << "no polling in the background";

    test::settle(h.controller->toggle());
    settleAll();
    // The earlier looks cleared the record, so this single false is the report of the VPN going
    // off, not the one from the start.
    EXPECT_EQ(native->argumentsOf(QStringLiteral("connection")), std::vector<Json>{false});
    EXPECT_EQ(takeStates(), std::vector<Json>{false}) << "the VPN went off";
    view.setLifecycle(AppLifecycleState::resumed);
    settleAll();
    EXPECT_EQ(takeStates(), std::vector<Json>{false}) << "in the foreground with the VPN off";
    tick();
    EXPECT_TRUE(takeStates().empty());

    h.connect();
    settleAll();
    EXPECT_EQ(takeStates(), std::vector<Json>{true}) << "a check at once";
    tick();
    tick();
    EXPECT_EQ(takeStates(), (std::vector<Json>{true, true})) << "and every 2 s";
}

TEST_F(HomeNetworkReminderTest, AVisitUnderAPageIsClaimedOnlyOnceTheHomeIsCurrentAgain) {
    enable();
    h.connect();
    start();
    // The page covers the home, so the two polls below see the router but must not claim the
    // visit. A claim made now would use it up with no dialog shown.
    navigator->push(new QLabel(QStringLiteral("settings")), {QStringLiteral("/settings")});
    gateway->joinRouter(kRouter);
    tick();
    tick();
    EXPECT_EQ(count(QStringLiteral("claim")), 0);
    EXPECT_EQ(reminder->dialog(), nullptr);

    navigator->pop();
    tick();
    EXPECT_EQ(count(QStringLiteral("claim")), 1);
    ASSERT_NE(reminder->dialog(), nullptr);
    EXPECT_EQ(navigator->dialogs(), std::vector<DialogView*>{reminder->dialog()});
    EXPECT_TRUE(reminder->openVisit());
}

TEST_F(HomeNetworkReminderTest, AClaimAnsweredFalseShowsNothingAndIsAskedAgainTwoSecondsLater) {
    enable();
    h.connect();
    start();
    // The scripted answer serves one call. The second claim is no longer scripted and succeeds,
    // which shows that a refused claim does not mark the visit as done.
    native->answer(QStringLiteral("claim"), false);
    gateway->joinRouter(kRouter);
    tick();
    EXPECT_EQ(count(QStringLiteral("claim")), 1);
    EXPECT_EQ(reminder->dialog(), nullptr);
    EXPECT_FALSE(reminder->openVisit());
    tick();
    EXPECT_EQ(count(QStringLiteral("claim")), 2);
    EXPECT_NE(reminder->dialog(), nullptr);
}

TEST_F(HomeNetworkReminderTest, TheDialogClosesWithoutADisconnectWhenTheVisitEndsOrTheReminderIsSwitchedOff) {
    struct Case {
        const char* name;
        std::function<void(HomeNetworkReminderTest&)> change;
    };
    const Case cases[] = {
        {"another visit", [](HomeNetworkReminderTest& t) { t.gateway->joinRouter(kOtherRouter); }},
        {"switched off", [](HomeNetworkReminderTest& t) {
             ASSERT_EQ(test::settle(t.channel.invoke(QStringLiteral("setEnabled"), false)), true);
         }},
        {"the VPN went down", [](HomeNetworkReminderTest& t) { test::settle(t.h.controller->toggle()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (reminder) {
            // The first two cases leave the VPN connected, so it is switched off before
            // showDialog() connects again. The third ends with it off, but no case follows.
            test::settle(h.controller->toggle());
            delete navigator->home();
            reminder = nullptr;
            // Leaving the network ends the old visit, so joining the same router again counts as a
            // new one that can be claimed.
            gateway->leave();
            settleAll();
        }
        // The pointer becomes null when the dialog is deleted, so it can be tested after the
        // change without touching a dead object.
        QPointer<HomeNetworkDialog> dialog = showDialog();
        ASSERT_NE(dialog, nullptr);
        tick();
        EXPECT_NE(dialog, nullptr) << "the same visit keeps it open";
        c.change(*this);
        tick();
        settleAll();
        EXPECT_EQ(dialog, nullptr);
        // A dialog that closes by itself must not count as a choice to switch the VPN off.
        EXPECT_EQ(count(QStringLiteral("disconnect")), 0);
        EXPECT_TRUE(navigator->message().isEmpty());
    }
}

TEST_F(HomeNetworkReminderTest, DisconnectGoesThroughTheNativeSideToTheController) {
    HomeNetworkDialog* dialog = showDialog();
    ASSERT_NE(dialog, nullptr);
    // Copied before the click, because the open visit is empty once the dialog has been answered.
    const QString visit = *reminder->openVisit();
    dialog->disconnectButton()->click();
    settleAll();
    // The visit's own text is the argument, so the native side can tell which visit the answer
    // belongs to.
    EXPECT_EQ(native->argumentsOf(QStringLiteral("disconnect")), std::vector<Json>{visit.toStdString()});
    EXPECT_EQ(h.controller->state(), TunnelState::disconnected);
    EXPECT_TRUE(navigator->message().isEmpty());
    EXPECT_FALSE(reminder->openVisit());
}

TEST_F(HomeNetworkReminderTest, AnUnconfirmedSwitchOffIsShownAndAPlatformFailureIsNot) {
    struct Case {
        const char* name;
        std::function<void(test::RecordingChannelHandler::Script&)> script;
        QString message;
    };
    // Both outcomes leave the VPN on, and only the message differs: an answer of false is shown to
    // the user, a failed call is not.
    const Case cases[] = {
        {"answered false", [](auto& native) { native.answer(QStringLiteral("disconnect"), false); },
         HomeNetworkReminder::kUnconfirmed},
        {"a platform failure", [](auto& native) { native.fail(QStringLiteral("disconnect")); }, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (reminder) {
            delete navigator->home();
            reminder = nullptr;
            gateway->leave();
            // The message from the case before stays for this long, so the clock has to pass it or
            // the second case would find the old text.
            view.clock.advance(RootNavigator::kMessageDuration);
            settleAll();
            ASSERT_TRUE(navigator->message().isEmpty());
        }
        HomeNetworkDialog* dialog = showDialog();
        ASSERT_NE(dialog, nullptr);
        c.script(*native);
        dialog->disconnectButton()->click();
        settleAll();
        EXPECT_EQ(navigator->message(), c.message);
        EXPECT_EQ(h.controller->state(), TunnelState::connected);
    }
}

// Set QUIL_SETTINGS_GRABS to a folder to keep the grabs.
void keep(QWidget& widget, const QString& name) {
    // Lets pending layout and paint events run, so that the grab shows the finished dialog. With
    // the variable unset or empty, nothing is saved.
    QCoreApplication::processEvents();
    const QByteArray folder = qgetenv("QUIL_SETTINGS_GRABS");
    if (!folder.isEmpty()) {
        widget.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
}

TEST_F(HomeNetworkReminderTest, TheDialogOffersBothChoicesAcrossItsWidth) {
    // Made before the dialog and kept to the end of the test, so the icon's colour is checked
    // under the theme.
    const QuilThemeInstallation theme;
    HomeNetworkDialog* dialog = showDialog();
    ASSERT_NE(dialog, nullptr);
    keep(window, QStringLiteral("home-network-dialog"));
    const QStringList texts = [&] {
        QStringList found;
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            found << label->text();
        }
        return found;
    }();
    EXPECT_TRUE(texts.contains(HomeNetworkDialog::kTitle));
    EXPECT_TRUE(texts.contains(HomeNetworkDialog::kText));
    EXPECT_EQ(dialog->disconnectButton()->text(), HomeNetworkDialog::kDisconnect);
    EXPECT_EQ(dialog->skipButton()->text(), HomeNetworkDialog::kSkip);
    // Each button fills the dialog's contents width less 48 pixels. With a width of 400, for
    // example, both would be 352.
    const int inner = dialog->contentsRect().width() - 48;
    EXPECT_EQ(dialog->disconnectButton()->width(), inner);
    EXPECT_EQ(dialog->skipButton()->width(), inner);
    EXPECT_LT(dialog->disconnectButton()->y(), dialog->skipButton()->y());
    const QImage icon = dialog->findChild<QLabel*>(QStringLiteral("home-network-icon"))->grab().toImage();
    int accent = 0;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            // Adds 1 for each strongly red pixel. Red 200 with green 100 counts, while white does
            // not, because its green is 255.
            accent += icon.pixelColor(x, y).red() > 180 && icon.pixelColor(x, y).green() < 120;
        }
    }
    EXPECT_GT(accent, 40) << "the router in the accent colour";

    dialog->finish();
    settleAll();
    EXPECT_EQ(count(QStringLiteral("disconnect")), 0) << "closed another way: no";
}

TEST_F(HomeNetworkReminderTest, SkippingReportsNothing) {
    HomeNetworkDialog* dialog = showDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->skipButton()->click();
    // The router is still there at this poll, so only the earlier claim keeps the dialog from
    // returning.
    tick();
    EXPECT_EQ(count(QStringLiteral("disconnect")), 0);
    EXPECT_EQ(reminder->dialog(), nullptr) << "claimed: the same visit is not offered again";
    EXPECT_EQ(h.controller->state(), TunnelState::connected);
}

TEST_F(HomeNetworkReminderTest, TheNativeDisconnectDuringAConnectIsRefusedAndTheConnectGoesOn) {
    start();
    // The held connect keeps the controller in the connecting state until releaseNext, which
    // leaves time for the native request.
    h.gateway->connectScript.enqueueHold();
    auto connecting = test::startTask(h.controller->toggle());
    settleAll();
    ASSERT_EQ(h.controller->state(), TunnelState::connecting);
    // callApp goes the other way, from the native side to the app. The answer is false because the
    // controller is still connecting, and the attempt is not cancelled.
    EXPECT_EQ(test::settle(host.callApp(kChannel, QStringLiteral("disconnect"))), false);
    h.gateway->connectScript.releaseNext(Unit{});
    settleAll();
    h.controller->coreState(TunnelState::connected);
    EXPECT_EQ(h.controller->state(), TunnelState::connected);
}

TEST_F(HomeNetworkReminderTest, TheReminderGoingAwayStopsEverything) {
    h.connect();
    start();
    // The setting was never enabled in this test: polling needs the VPN and the foreground, not
    // the switch.
    ASSERT_TRUE(reminder->polling());
    native->calls.clear();
    delete navigator->home();
    settleAll();
    // The last call tells the native side that checking has stopped. After it, the clock no longer
    // causes any.
    EXPECT_EQ(takeStates(), std::vector<Json>{false});
    tick();
    EXPECT_TRUE(takeStates().empty());
    // The reminder also takes its handler off the channel, so a late native request finds nobody
    // instead of a deleted widget.
    EXPECT_THROW(test::settle(host.callApp(kChannel, QStringLiteral("disconnect"))), MissingHandlerException);
}

// The setting's switch over the same native side.
class HomeNetworkReminderSettingTest : public HomeNetworkReminderTest {
protected:
    HomeNetworkReminderSetting* makeSetting() {
        // The window is the parent and owns the setting, so tests do not delete it.
        auto* setting = new HomeNetworkReminderSetting(host, view.clock, &window);
        return setting;
    }
};

TEST_F(HomeNetworkReminderSettingTest, LoadsTheValueAndSavesEachMove) {
    // The handler stores true, but the scripted answer below says false. The switch must end up
    // showing the answer it was given.
    enable();
    Completer<Json> state = native->hold(QStringLiteral("state"));
    auto* setting = makeSetting();
    settleAll();
    EXPECT_FALSE(setting->tile()->switchEnabled()) << "not loaded yet";
    EXPECT_TRUE(setting->tile()->isChecked()) << "on while none is loaded";
    state.complete(Json{{"enabled", false}});
    settleAll();
    EXPECT_EQ(setting->enabled(), false);
    EXPECT_TRUE(setting->tile()->switchEnabled());
    native->calls.clear();

    setting->tile()->toggle()->click();
    settleAll();
    // The value is saved first and authorisation is asked for second, only when switching on.
    // Switching off sends "setEnabled" alone.
    EXPECT_EQ(native->methods(), (std::vector<QString>{QStringLiteral("setEnabled"), QStringLiteral("authorize")}));
    EXPECT_EQ(native->argumentsOf(QStringLiteral("setEnabled")), std::vector<Json>{true});
    EXPECT_TRUE(setting->tile()->isChecked());
    native->calls.clear();

    setting->tile()->toggle()->click();
    settleAll();
    EXPECT_EQ(native->methods(), std::vector<QString>{QStringLiteral("setEnabled")});
    EXPECT_EQ(native->argumentsOf(QStringLiteral("setEnabled")), std::vector<Json>{false});
    EXPECT_FALSE(setting->tile()->isChecked());
    // Asks the handler itself, which shows that the last move was stored and not merely displayed.
    EXPECT_EQ(test::settle(channel.invoke(QStringLiteral("state"), true))["enabled"], false);
}

TEST_F(HomeNetworkReminderSettingTest, FailuresShowTheirSentences) {
    native->fail(QStringLiteral("state"));
    auto* unloaded = makeSetting();
    settleAll();
    EXPECT_EQ(unloaded->tile()->subtitleLabel()->text(), HomeNetworkReminderSetting::kLoadFailed);
    EXPECT_FALSE(unloaded->tile()->switchEnabled());

    // The scripted failure was used up by the first setting, so this one loads the handler's
    // value, which is false because nothing enabled it.
    auto* setting = makeSetting();
    settleAll();
    ASSERT_EQ(setting->enabled(), false);
    EXPECT_EQ(setting->tile()->subtitleLabel()->text(), HomeNetworkReminderSetting::kDescription);
    for (const auto& script : std::vector<std::function<void()>>{
             [&] { native->answer(QStringLiteral("setEnabled"), false); },
             [&] { native->fail(QStringLiteral("setEnabled")); }}) {
        script();
        // If a failed save still went on to "authorize", the held call would leave the setting
        // saving. The check that saving() is false rules that out.
        Completer<Json> held = native->hold(QStringLiteral("authorize"));
        setting->tile()->toggle()->click();
        settleAll();
        EXPECT_EQ(setting->tile()->subtitleLabel()->text(), HomeNetworkReminderSetting::kSaveFailed);
        EXPECT_FALSE(setting->tile()->isChecked()) << "the former value stays";
        EXPECT_FALSE(setting->saving());
        EXPECT_TRUE(setting->tile()->switchEnabled());
        // The held "authorize" was never used, so it is removed before it can catch a call in the
        // next round or in the last part.
        native->outcomes.clear();
    }

    native->fail(QStringLiteral("authorize"));
    setting->tile()->toggle()->click();
    settleAll();
    // The two steps are not undone together: the stored value stays on although the sentence for a
    // failed save is shown.
    EXPECT_EQ(setting->enabled(), true) << "saved before the authorisation failed";
    EXPECT_EQ(setting->tile()->subtitleLabel()->text(), HomeNetworkReminderSetting::kSaveFailed);
}

}  // namespace
}  // namespace quil
