/*
 * Runs the home page against a real controller with a scripted gateway and subscription source. A
 * test seeds the controller, mostly before start() shows the home, changes the state or presses a
 * control, calls paint() so that the rebuilt views are laid out, and then reads the widgets, their
 * inputs or a grabbed image. Two fake clocks are kept apart: the harness clock moves the session
 * timer and the view's clock moves the animations. Layout, the power button, mode switching,
 * refresh, errors, openers and golden pictures are covered this way.
 */
#include "app/features/root/quil_home.h"

#include "app/core/motion/motion.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/domain/subscription_exception.h"
#include "app/quil/domain/transport_quality_controller.h"
#include "app/quil/ui/home/connection_power_button.h"
#include "app/quil/ui/home/desktop_controls.h"
#include "app/quil/ui/home/instruments/connection_edge_glow.h"
#include "app/quil/ui/home/instruments/smart_mode_aura.h"
#include "app/quil/ui/home/instruments/smart_vpn_control.h"
#include "app/quil/ui/home/instruments/subscription_pulse.h"
#include "app/quil/ui/home/layout/connection_panel.h"
#include "app/quil/ui/home/layout/quick_action_tile.h"
#include "app/quil/ui/home/transport_wheel_trigger.h"
#include "app/quil/ui/session_timer/rolling_session_timer.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/async_test_util.h"
#include "tests/support/counting_haptics.h"
#include "tests/support/fake_transport_quality_source.h"
#include "tests/support/fixtures.h"
#include "tests/support/golden_image.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/scripted_diagnostics_backend.h"
#include "tests/support/scripted_subscription_source.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::QuilControllerTestAccess;

// The home over real parts: the controller over a scripted gateway and subscription source, the
// transport measurements over a scripted source, the state's timers on the controller's fake
// clock and the animations on the view's, so ticks and motion move separately. The home sits in
// a shown window's root navigator under the app's theme.
class QuilHomeTest : public ::testing::Test {
protected:
    // The harness takes the source as an option, so the source is made first and gets the
    // harness's clock and snapshot afterwards, here in the body.
    QuilHomeTest() {
        source->clock = &h.clock;
        source->snapshot = h.snapshot;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigator);
    }

    // The views go first, while the controllers they listen to still work, and the controllers are
    // disposed after them. Deleting the layout does not delete the navigator, which therefore has
    // its own delete.
    ~QuilHomeTest() override {
        delete window.layout();
        delete navigator;
        quality->dispose();
        h.controller->dispose();
    }

    QuilHomeInputs inputs() {
        QuilHomeInputs given;
        given.controller = h.controller;
        given.quality = quality;
        given.appVersion = QStringLiteral("1.4.2+57");
        return given;
    }

    // The home's timers and its idea of the time come from the harness clock. What would open
    // something outside the home is replaced by a stub: dismissing the modes finishes at once, and
    // the settings page is a plain label.
    QuilHomeServices services() {
        QuilHomeServices given;
        given.environment = view.environment;
        given.clock = &h.clock;
        given.scheduler = &h.clock;
        given.lifecycle = view.lifecycle;
        given.createBackend = [this]() { return backend; };
        given.dismissModes = []() -> QCoro::Task<void> { co_return; };
        given.haptics = haptics;
        given.settingsPage = [](std::shared_ptr<QuilController>, std::shared_ptr<PersonalAccess>,
                                std::function<void()>) -> QWidget* { return new QLabel(QStringLiteral("settings")); };
        return given;
    }

    // The default size is one at which the two panels stand side by side. The home is returned
    // after its first paint, so sizes and positions can be read at once. A controller seeded later
    // has to notify the home, so most tests seed before this call.
    QuilHome& start(QSize size = QSize(1060, 760)) {
        home = new QuilHome(inputs(), services());
        navigator->setHome(home);
        window.resize(size);
        window.show();
        paint();
        return *home;
    }

    // Lets the window paint once and the steps waiting for that paint run.
    void paint() {
        bool painted = false;
        // The callback writes to a local variable, so this method must not return before it has
        // run. Waiting for it keeps the reference valid.
        RootNavigator::afterNextPaint(home, [&painted]() { painted = true; });
        test::waitUntil([&]() { return painted; });
        // The paint may have queued further steps, and these run here so that the caller sees the
        // result of both.
        FakeClock::drain();
    }

    ConnectionPanel& panel() const { return *home->connectionPanel(); }
    ConnectionPowerButton& power() const { return *panel().powerButton(); }

    // Gives a widget's place in the home's coordinates, which are also the pixel coordinates of
    // grab().
    QRect inHome(QWidget* widget) const { return QRect(widget->mapTo(home, QPoint(0, 0)), widget->size()); }

    // Draws into an image with one pixel per logical unit, whatever the screen's scale, so that
    // golden pictures and pixel positions do not depend on the machine. The black ground fills
    // what the home leaves transparent.
    QImage grab() const {
        QImage image(home->size(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(1.0);
        image.fill(Qt::black);
        home->render(&image);
        return image;
    }

    // Twelve minutes into the session, the connection's flash and the button's growth over, the
    // home looks as its golden picture.
    void expectConnectedSmartGolden() {
        // Setting the wall time moves the session on by 754 s, and the one second after it brings
        // the tick that rebuilds the label: 755 s is 00:12:35.
        h.clock.setWallTime(h.clock.now() + 754s);
        h.clock.advance(1s);
        // The button grows for 1.5 s on the view's clock, so 2 s see the end of it.
        view.clock.advance(2s);
        paint();
        // Stops before the comparison when the timer is wrong, so that a wrong time does not show
        // up as a mere difference between pictures.
        ASSERT_EQ(panel().sessionTimer()->label(), QStringLiteral("00:12:35"));
        view.clock.advance(1s);
        EXPECT_TRUE(test::matchesGolden(grab(), QStringLiteral("home_connected_smart")));
    }

    // Holds the controller's gate (busy) until the returned completer is completed.
    std::pair<Completer<void>, SharedFuture<void>> holdGate() {
        Completer<void> gate;
        auto held = test::startTask(QuilControllerTestAccess::exclusive(
            *h.controller,
            [future = gate.future()]() -> QCoro::Task<void> {
                // A lambda's captures live in the lambda and not in the coroutine's frame. The
                // copy is made before the first suspension, so what is awaited stays alive even
                // when the lambda is gone.
                const auto wait = future;
                co_await wait;
            },
            QStringLiteral("refresh"), false));
        // Lets the operation enter the gate, so that the controller is busy when this returns.
        FakeClock::drain();
        return {std::move(gate), std::move(held)};
    }

    test::ViewTestEnvironment view;
    const QuilThemeInstallation theme;
    std::shared_ptr<test::ScriptedSubscriptionSource> source = std::make_shared<test::ScriptedSubscriptionSource>();
    // Members are built from top to bottom: the source above is needed here, and the quality
    // controller below needs this harness's clock.
    test::QuilControllerHarness h{{.subscriptionSource = source}};
    std::shared_ptr<test::FakeTransportQualitySource> measurements = std::make_shared<test::FakeTransportQualitySource>();
    std::shared_ptr<TransportQualityController> quality =
        std::make_shared<TransportQualityController>(measurements, h.clock, h.clock);
    std::shared_ptr<test::ScriptedDiagnosticsBackend> backend = std::make_shared<test::ScriptedDiagnosticsBackend>();
    std::shared_ptr<test::CountingHaptics> haptics = std::make_shared<test::CountingHaptics>();
    QWidget window;
    // Runs on the view's clock, like the other motion, and not on the clock of the session.
    RootNavigator* navigator = new RootNavigator(nullptr, &view.clock);
    QuilHome* home = nullptr;
};

TEST_F(QuilHomeTest, ThePanelsStandWhereTheLayoutRulePutsThem) {
    h.seed(QuilLogicalModes::dynamicId);
    struct Case {
        QSize size;
        double textScale;
        bool wide;
    };
    // The last row has the same window as the first, but its text is 1.6 times as large. The
    // layout then turns narrow, so the choice depends on the text scale too and not on the width
    // alone.
    const Case cases[] = {{{1060, 760}, 1.0, true}, {{1200, 800}, 1.0, true}, {{700, 460}, 1.0, false},
                          {{1060, 760}, 1.6, false}};
    // One home goes through all the cases, so each of them also checks the change from the layout
    // before it.
    start();
    for (const Case& c : cases) {
        view.setTextScale(c.textScale);
        window.resize(c.size);
        paint();
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height() << " at " << c.textScale);
        const HomeLayoutMetrics& m = home->layoutMetrics();
        EXPECT_EQ(m.wide, c.wide);
        auto* content = home->findChild<QWidget*>(QString::fromLatin1(QuilHome::kContentKey));
        // The rule works with fractions and widgets stand on whole pixels, so the expected place
        // is the smallest whole rectangle around the computed one.
        EXPECT_EQ(panel().geometry(), m.connection.toAlignedRect());
        EXPECT_EQ(home->controls()->geometry(), m.controls.toAlignedRect());
        auto* divider = home->findChild<QWidget*>(QString::fromLatin1(QuilHome::kDividerKey));
        EXPECT_EQ(divider->isVisible(), c.wide);
        // The content is a child of the scroll area's viewport, so the scroll area itself is two
        // parents up.
        auto* scroll = qobject_cast<QScrollArea*>(content->parentWidget()->parentWidget());
        ASSERT_NE(scroll, nullptr);
        if (c.wide) {
            EXPECT_EQ(content->size(), scroll->viewport()->size()) << "nothing to scroll";
            EXPECT_EQ(panel().height(), c.size.height() - 2 * m.padding);
        } else {
            // Stacked panels keep a height of at least 520 and do not shrink to the window. In the
            // window of 460 a single panel is already taller than what can be seen, hence the
            // scrolling.
            EXPECT_GE(panel().height(), 520);
            EXPECT_EQ(home->controls()->height(), panel().height());
            EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the column scrolls";
            EXPECT_LE(content->width(), scroll->viewport()->width());
        }
    }
}

TEST_F(QuilHomeTest, ALongVersionIsCutToThePanelWithoutWideningIt) {
    h.seed(QuilLogicalModes::dynamicId);
    start(QSize(700, 460));
    const QRect before = panel().geometry();
    // 300 letters are far more than the panel can hold, so the text has to be cut whatever the
    // font.
    home->setAppVersion(QStringLiteral("1.4.2-") + QString(300, QLatin1Char('b')));
    paint();
    const QLabel* footer = panel().footer();
    EXPECT_EQ(panel().geometry(), before) << "the footer never widens the panel";
    EXPECT_TRUE(footer->text().endsWith(QChar(0x2026))) << footer->text().toStdString();
    // Measured with the footer's own font: the shortened text, ellipsis included, has to fit the
    // width that the footer really has.
    EXPECT_LE(footer->fontMetrics().horizontalAdvance(footer->text()), footer->width());
    EXPECT_TRUE(footer->accessibleName().startsWith(QStringLiteral("Версия: 1.4.2-bbb")));

    // Going back to a short version shows that the footer cuts from the full text each time and
    // not from what it displayed last.
    home->setAppVersion(QStringLiteral("1.4.2"));
    paint();
    EXPECT_EQ(footer->text(), QStringLiteral("Версия: 1.4.2")) << "a version that fits stays whole";
}

TEST_F(QuilHomeTest, ThePowerButtonTellsWhatATapWouldDoInEachControllerState) {
    h.seed(QuilLogicalModes::dynamicId);
    start();
    struct Row {
        const char* semanticLabel;
        const char* caption;
        bool busy;
        bool toggles;
        const char* status;
    };
    // Checks the inputs that the panel hands to the button together with the sentence in the
    // header, since both have to describe the same state. It paints first so that the latest
    // change has arrived. The toggle is checked for being there at all: without one a tap does
    // nothing.
    const auto expect = [&](const Row& row) {
        paint();
        EXPECT_EQ(power().inputs().semanticLabel, QString::fromUtf8(row.semanticLabel));
        EXPECT_EQ(power().inputs().caption, QString::fromUtf8(row.caption));
        EXPECT_EQ(power().inputs().busy, row.busy) << row.caption;
        EXPECT_EQ(static_cast<bool>(power().inputs().onToggle), row.toggles) << row.caption;
        EXPECT_EQ(panel().statusSentence()->text(), QString::fromUtf8(row.status));
    };
    expect({"Подключить VPN", "Подключить", false, true, "VPN отключён"});

    // Both gateway calls are held, so the test can stop in the middle of connecting and again in
    // the middle of the cancellation.
    h.gateway->connectScript.enqueueHold();
    h.gateway->disconnectScript.enqueueHold();
    auto connecting = test::startTask(h.controller->toggle());
    FakeClock::drain();
    expect({"Отменить подключение VPN", "Отменить", true, true, "Подключение…"});

    // The tap cancels: the disconnect runs with the cancellation in flight.
    power().inputs().onToggle();
    // With the disconnect held the controller stays between two states. The button spins and
    // offers no toggle, so a further tap cannot start anything.
    FakeClock::drain();
    ASSERT_TRUE(h.controller->cancelInFlight());
    expect({"Подключить VPN", "Подождите", true, false, "Отключение…"});
    h.gateway->disconnectScript.releaseNext(Unit{});
    // The cancelled connect still has to return before the task of the first toggle can end. Its
    // late success must not show as connected, so the row after it expects the disconnected texts.
    h.gateway->connectScript.releaseNext(Unit{});
    test::waitReady(connecting);
    expect({"Подключить VPN", "Подключить", false, true, "VPN отключён"});

    h.connect();
    expect({"Отключить VPN", "Отключить", false, true, "Подключено"});

    // Puts the controller into a state without running a connection. The notification after it
    // makes the home read that state.
    QuilControllerTestAccess::setState(*h.controller, TunnelState::failed);
    h.controller->accessChanged();
    expect({"Подключить VPN", "Подключить", false, true, "Не удалось подключиться"});

    QuilControllerTestAccess::setState(*h.controller, TunnelState::disconnected);
    // A failed start that still needs a stop leaves the state at disconnected, so the sentence
    // does not change. Only the button tells that the disconnect should be repeated.
    h.gateway->setFailedStartNeedsStop(true);
    h.controller->accessChanged();
    ASSERT_TRUE(h.controller->canRetryDisconnect());
    expect({"Повторить отключение VPN", "Повторить\nотключение", false, true, "VPN отключён"});
}

TEST_F(QuilHomeTest, WithoutModesThePowerButtonSpinsWhileBusyAndTheRetryShowsOnlyWhenIdle) {
    // Started while the subscription could not be fetched: no modes.
    source->failure = QStringLiteral("offline");
    // Initializing ends normally even though the fetch fails: the controller counts as initialized
    // and simply has no modes. The failure is cleared afterwards so that the retry below can
    // succeed.
    test::waitReady(h.controller->initialize());
    source->failure.reset();
    start();
    ASSERT_TRUE(h.controller->initialized());
    ASSERT_TRUE(h.controller->modes().empty());
    ASSERT_TRUE(h.controller->canSelect());
    ASSERT_TRUE(panel().notice()->isVisible());
    EXPECT_EQ(panel().notice()->text(), QStringLiteral("Режимы ещё не загружены"));
    EXPECT_TRUE(panel().retryButton()->isVisible());
    EXPECT_EQ(panel().retryButton()->text(), QStringLiteral("Повторить загрузку"));
    EXPECT_FALSE(power().inputs().busy);

    // Busy without modes is the case where the notice speaks of loading. The retry button
    // disappears for that time, as a second request would have nothing to add.
    auto [gate, held] = holdGate();
    ASSERT_TRUE(h.controller->busy());
    paint();
    EXPECT_EQ(panel().notice()->text(), QStringLiteral("Загружаем режимы…"));
    EXPECT_FALSE(panel().retryButton()->isVisible());
    EXPECT_TRUE(power().inputs().busy);
    gate.complete();
    test::waitReady(held);

    // The retry runs the home's refresh: the subscription is fetched and the modes arrive.
    paint();
    // Fetches from before the click do not count, so the number is kept and exactly one more is
    // expected.
    const int fetched = source->fetches;
    panel().retryButton()->click();
    // Waits for both conditions: the modes may be there while the controller is still busy, and
    // being idle alone was already true before the click.
    test::waitUntil([&] { return !h.controller->busy() && !h.controller->modes().empty(); });
    // The refresh ends with the wave over the home.
    paint();
    // The home calls itself refreshing until the wave has passed, and the wave runs on the view's
    // clock. Without this step the flag below would still be set.
    view.clock.advance(SubscriptionPulse::kWaveDuration);
    EXPECT_FALSE(home->state()->refreshing());
    EXPECT_EQ(source->fetches, fetched + 1);
    EXPECT_FALSE(h.controller->modes().empty());
    EXPECT_FALSE(panel().notice()->isVisible());
    EXPECT_FALSE(power().inputs().busy);
}

TEST_F(QuilHomeTest, TheRefreshButtonStaysUsableDuringAModeRefreshToCancelIt) {
    h.seed(QuilLogicalModes::dynamicId);
    start();
    QAbstractButton* refresh = qobject_cast<QAbstractButton*>(panel().refreshButton());
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(refresh->toolTip(), QStringLiteral("Обновить"));

    h.clock.setWallTime(h.clock.now() + 25h);
    // Holds the fetch open, so the refresh stays in progress while the button is examined.
    source->hold = true;
    auto running = test::startTask(h.controller->refresh(true));
    FakeClock::drain();
    paint();
    ASSERT_TRUE(h.controller->refreshingModes());
    // The controller allows no selection during the refresh, yet the button stays enabled, because
    // its tap now means cancelling.
    ASSERT_FALSE(h.controller->canSelect());
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(refresh->toolTip(), QStringLiteral("Отменить обновление"));
    refresh->click();
    // The source is still held here, so the refresh counts as cancelled before the fetch itself
    // returns. Releasing the source afterwards lets the task end.
    test::waitUntil([&] { return !h.controller->refreshingModes(); });
    source->release();
    test::waitReady(running);
    paint();
    EXPECT_EQ(refresh->toolTip(), QStringLiteral("Обновить"));

    // Another operation holding the gate leaves nothing to cancel: the button waits.
    auto [gate, held] = holdGate();
    paint();
    EXPECT_FALSE(h.controller->canSelect());
    EXPECT_FALSE(refresh->isEnabled());
    gate.complete();
    test::waitReady(held);
}

TEST_F(QuilHomeTest, OnlyAManualServerShowsItsFlagOnThePowerButton) {
    // Two regional indicator letters, D and E, form the flag. The button is expected to turn them
    // into the country code "de", while the name keeps them.
    const QString germany = QString::fromUcs4(U"\U0001F1E9\U0001F1EA") + QStringLiteral(" Frankfurt");
    h.seed(QuilLogicalModes::dynamicId);
    // The name travels in the fragment of the link, so the flag and the space have to be
    // percent-encoded there.
    h.importServers({QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:8388#") +
                     QString::fromLatin1(QUrl::toPercentEncoding(germany))});
    start();
    EXPECT_FALSE(power().inputs().serverName) << "Dynamic";
    EXPECT_FALSE(power().flagCountry());

    QString imported;
    // The import gives the server its id, so the test finds it by name. Were no mode to match, the
    // id would stay empty and the check after the loop would end the test before it selects
    // anything.
    for (const VpnMode& mode : h.controller->modes()) {
        if (mode.name() == germany) {
            imported = mode.id();
        }
    }
    ASSERT_FALSE(imported.isEmpty());
    h.select(imported);
    paint();
    EXPECT_EQ(power().inputs().serverName, germany);
    EXPECT_EQ(power().flagCountry(), QStringLiteral("de"));

    // Smart chooses a server by itself, so the button drops the name again, as it did under
    // Dynamic.
    h.selectLogical(QuilLogicalModes::smartId);
    paint();
    EXPECT_FALSE(power().inputs().serverName) << "Smart";
}

TEST_F(QuilHomeTest, TheSmartSwitchSelectsTheLogicalModesAndIsOffWithoutEither) {
    h.seed(QuilLogicalModes::dynamicId);
    start();
    SmartVpnControl& smart = *panel().smartControl();
    ASSERT_TRUE(smart.enabled());
    EXPECT_FALSE(smart.inputs().selected);
    // Calls the handler that the panel gave to the switch. The selection runs as a task, so the
    // test waits until the controller is idle before it reads the selected id.
    smart.inputs().onChanged(true);
    test::waitUntil([&] { return !h.controller->busy(); });
    paint();
    EXPECT_EQ(h.controller->selectedId(), QuilLogicalModes::smartId);
    EXPECT_TRUE(smart.inputs().selected);
    EXPECT_TRUE(home->aura()->inputs().active);
    // The glow takes its colour from the selected mode: this one belongs to Smart, and the other
    // one below to Dynamic.
    EXPECT_EQ(home->edgeGlow()->inputs().color, QColor::fromRgba(0xFF9747FF));

    smart.inputs().onChanged(false);
    test::waitUntil([&] { return !h.controller->busy(); });
    paint();
    EXPECT_EQ(h.controller->selectedId(), QuilLogicalModes::dynamicId);
    EXPECT_EQ(home->edgeGlow()->inputs().color, QColor::fromRgba(0xFFD65347));

    // Off while a manual server is selected changes nothing.
    h.importServers({QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:8388#Oslo")});
    const QString server = h.controller->modes().back().id();
    h.select(server);
    ASSERT_EQ(h.controller->selectedId(), server);
    paint();
    // The switch is already off under a manual server. Asking for off once more must not be taken
    // as a wish for Dynamic, so the selected server stays.
    smart.inputs().onChanged(false);
    FakeClock::drain();
    EXPECT_EQ(h.controller->selectedId(), server);

    // A subscription without the Smart mode, or without the Dynamic one.
    for (const QString& missing : {QuilLogicalModes::smartId, QuilLogicalModes::dynamicId}) {
        SubscriptionSnapshot lacking = h.snapshot;
        std::erase_if(lacking.modes, [&](const VpnMode& mode) { return mode.id() == missing; });
        QuilControllerTestAccess::seed(*h.controller, lacking, server);
        h.controller->accessChanged();
        paint();
        EXPECT_FALSE(smart.enabled()) << missing.left(6).toStdString();
    }
}

// 600 imported servers combine to more modes than the controller allows: the home reads them
// as none and goes on following the controller instead of stopping at the first read.
TEST_F(QuilHomeTest, AListOverTheModeLimitLeavesTheHomeUpdatingAsIfThereWereNoModes) {
    h.seed(QuilLogicalModes::dynamicId);
    start();
    SmartVpnControl& smart = *panel().smartControl();
    ASSERT_TRUE(smart.enabled());
    // More than one imported list may hold; a cache kept from elsewhere can.
    ExternalSubscriptionSnapshot imported{.url = QStringLiteral("https://servers.example.org/sub"),
                                          .updatedAt = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC)};
    // Ids, names and ports all differ, the ports from 2000 to 2599, so no two entries are
    // duplicates and all 600 count.
    for (int i = 0; i < 600; ++i) {
        imported.modes.emplace_back(QStringLiteral("n%1").arg(i), QStringLiteral("S%1").arg(i),
                                    QStringLiteral("trojan://s@203.0.113.9:%1").arg(2000 + i), false, std::nullopt,
                                    std::vector<VpnTransportAlternative>{}, VpnModeOrigin::external);
    }
    QuilControllerTestAccess::seedExternal(*h.controller, imported);
    // Makes sure that the list really is over the limit, since the rest of the test would prove
    // nothing with a list that can be read.
    ASSERT_THROW(h.controller->modes(), SubscriptionException);

    // Two states one after the other: the second shows that the home still listens after it has
    // met the exception once. The glow and the sentence follow the tunnel, while the switch and
    // the notice behave as with an empty list.
    for (const auto& [state, sentence] : {std::pair{TunnelState::connected, "Подключено"},
                                          std::pair{TunnelState::failed, "Не удалось подключиться"}}) {
        QuilControllerTestAccess::setState(*h.controller, state);
        h.controller->accessChanged();
        paint();
        EXPECT_EQ(panel().statusSentence()->text(), QString::fromUtf8(sentence));
        EXPECT_FALSE(smart.enabled());
        EXPECT_TRUE(panel().notice()->isVisible());
        EXPECT_EQ(home->edgeGlow()->inputs().connected, state == TunnelState::connected);
    }
    // Three servers remain, the list can be read again, and the home recovers without being built
    // anew.
    imported.modes.erase(imported.modes.begin() + 3, imported.modes.end());
    QuilControllerTestAccess::seedExternal(*h.controller, imported);
    paint();
    EXPECT_TRUE(smart.enabled());
    EXPECT_FALSE(panel().notice()->isVisible());
}

// The panel is costly to rebuild compared with one label, so a tick may touch the timer's group
// alone. The counters catch a rebuild that would not show in the picture.
TEST_F(QuilHomeTest, ATickRebuildsTheTimerGroupAndNothingElse) {
    h.seed(QuilLogicalModes::dynamicId);
    h.connect();
    start();
    const int builds = panel().builds();
    const int timerBuilds = panel().timerBuilds();
    const QString before = panel().sessionTimer()->label();
    // Moves the session's clock and not the view's, so no animation can be the reason for a
    // rebuild.
    h.clock.advance(1s);
    FakeClock::drain();
    EXPECT_EQ(panel().builds(), builds);
    EXPECT_EQ(panel().timerBuilds(), timerBuilds + 1);
    EXPECT_NE(panel().sessionTimer()->label(), before);
    EXPECT_EQ(panel().sessionTimer()->label(), QStringLiteral("00:00:01"));

    // A change of the controller rebuilds the whole panel.
    h.controller->accessChanged();
    // No drain is needed before this check: the panel rebuilds within the notification itself.
    EXPECT_EQ(panel().builds(), builds + 1);
    EXPECT_EQ(panel().trigger()->inputs().enabled, false) << "the trigger never opens a wheel";
    EXPECT_EQ(panel().trigger()->child()->objectName(), QString::fromLatin1(ConnectionPanel::kTimerGroupKey));
}

TEST_F(QuilHomeTest, ThePowerAreaGrowsWhileConnectedAndTheOrbitFollowsItsAnimation) {
    h.seed(QuilLogicalModes::dynamicId);
    start();
    EXPECT_DOUBLE_EQ(panel().animationScale(), ConnectionPanel::kIdleScale);
    const double side = panel().areaSide();
    // The button's size is the side of its area times the animated scale, so at rest it is smaller
    // than the area by the idle scale.
    EXPECT_DOUBLE_EQ(power().inputs().size, side * ConnectionPanel::kIdleScale);

    h.connect();
    paint();
    // The growth takes 1.5 s, and an ease-in-out curve is symmetric, so half the time gives half
    // the way. With an idle scale of 0.8, for example, the value here would be 0.9.
    view.clock.advance(750ms);
    const double half = panel().animationScale();
    EXPECT_GT(half, ConnectionPanel::kIdleScale);
    EXPECT_LT(half, 1.0);
    EXPECT_NEAR(half, ConnectionPanel::kIdleScale + (1 - ConnectionPanel::kIdleScale) / 2, 1e-9)
        << "half-way along the ease-in-out curve at half the time";
    view.clock.advance(750ms);
    EXPECT_DOUBLE_EQ(panel().animationScale(), 1.0);
    // The ring around the button has a floor of 132: an area side of 300 gives 162, while one of
    // 200 would give 108 and is raised to 132.
    EXPECT_DOUBLE_EQ(power().outerDiameter(), std::max(132.0, 0.54 * side));

    // The orbit's phase follows the home's orbit animation.
    auto* orbit = home->findChild<QWidget*>(QString::fromLatin1(ConnectionPanel::kOrbitKey));
    ASSERT_NE(orbit, nullptr);
    const double phase = home->state()->orbitPhase();
    // Ten π in 60 s is π in 6 s. The phase is compared as a difference, because the orbit has been
    // turning since the home was shown.
    view.clock.advance(6s);
    EXPECT_NEAR(home->state()->orbitPhase() - phase, std::numbers::pi, 1e-6) << "10π in 60 s";

    test::runTask(h.controller->toggle());
    paint();
    view.clock.advance(650ms);
    EXPECT_DOUBLE_EQ(panel().animationScale(), ConnectionPanel::kIdleScale) << "650 ms back";

    // With animations off the scale jumps to its end, so the clock is not advanced after
    // connecting.
    view.setAnimationsDisabled(true);
    h.connect();
    paint();
    EXPECT_DOUBLE_EQ(panel().animationScale(), 1.0) << "at once";
}

// The orbit's layer lies deep inside the home, so a painter that placed its dots by their place in
// the window rather than in the layer would draw the ring off the button and cut most of it away.
TEST_F(QuilHomeTest, TheWholeOrbitRingIsCentredOnThePowerButton) {
    h.seed(QuilLogicalModes::smartId);
    start();
    auto* orbit = home->findChild<QWidget*>(QString::fromLatin1(ConnectionPanel::kOrbitKey));
    ASSERT_NE(orbit, nullptr);
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "disconnected");
        if (connected) {
            h.connect();
            paint();
            // Longer than the growth of 1.5 s, so the button has its final size when the ring is
            // measured.
            view.clock.advance(2s);
        }
        // A layer at the home's own origin would hide the mistake described above, as both ways of
        // placing the dots would agree there.
        ASSERT_NE(orbit->mapTo(home, QPoint(0, 0)), QPoint(0, 0));
        // No clock moves between the two grabs, so the animations stand still and hiding the layer
        // is the one change between the images.
        const QImage withOrbit = grab();
        orbit->hide();
        const QImage without = grab();
        orbit->show();

        // The orbit's own pixels: all that differs when it is hidden. Their mean is the ring's
        // centre (the ripples have no one-lobed term), their extent the ring's size.
        QRect ring;
        QPointF sum;
        int count = 0;
        for (int y = 0; y < withOrbit.height(); ++y) {
            for (int x = 0; x < withOrbit.width(); ++x) {
                if (withOrbit.pixel(x, y) != without.pixel(x, y)) {
                    ring |= QRect(x, y, 1, 1);
                    // Half a pixel is added because a pixel covers the range from x to x + 1: a
                    // single pixel at x = 10 has its centre at 10.5.
                    sum += QPointF(x + 0.5, y + 0.5);
                    ++count;
                }
            }
        }
        // Ends the test when the layer draws nothing, before the division by the count.
        ASSERT_GT(count, 0);
        const QPointF centre = sum / count;
        // Turned into a rectangle of floating-point numbers so that its centre is exact: a button
        // at 50 with a width of 100 has its centre at 100, where the whole-number rectangle would
        // give 99.
        const QRectF button = inHome(&power());
        // The ring's radius as a share of the layer's width. A layer 400 wide has a radius of 188,
        // and the ring has to measure at least 338.4 in both directions.
        const double radius = 0.47 * orbit->width();
        const std::string seen = QStringLiteral("orbit pixels within %1,%2 %3×%4")
                                     .arg(ring.x())
                                     .arg(ring.y())
                                     .arg(ring.width())
                                     .arg(ring.height())
                                     .toStdString();
        EXPECT_LE(std::abs(centre.x() - button.center().x()), 2.0) << seen;
        EXPECT_LE(std::abs(centre.y() - button.center().y()), 2.0) << seen;
        // Rings out to about 0.94 R with ripples: the whole ring, not an arc of it.
        EXPECT_GE(ring.width(), 1.8 * radius) << seen;
        EXPECT_GE(ring.height(), 1.8 * radius) << seen;
    }
}

TEST_F(QuilHomeTest, TheErrorButtonAppearsWithTheFirstEntryAndCountsTheLiveOnes) {
    h.seed(QuilLogicalModes::dynamicId);
    start();
    EXPECT_EQ(panel().errorButton(), nullptr);
    // An empty place of the button's size holds its room in the header until there is an entry to
    // show. It gives way when the button appears.
    auto* space = home->findChild<QWidget*>(QString::fromLatin1(ConnectionPanel::kErrorSpaceKey));
    EXPECT_TRUE(space->isVisible());
    EXPECT_EQ(space->size(), QSize(48, 48));

    home->state()->errorCenter().update(QStringLiteral("a"), QStringLiteral("Сбой"), QStringLiteral("Первый"));
    home->state()->errorCenter().update(QStringLiteral("b"), QStringLiteral("Сбой"), QStringLiteral("Второй"));
    paint();
    paint();
    ASSERT_NE(panel().errorButton(), nullptr);
    EXPECT_FALSE(space->isVisible());
    EXPECT_EQ(panel().errorBadge(), 2);
    EXPECT_EQ(panel().errorButton()->toolTip(), QStringLiteral("Ошибки"));

    // Resolving lowers the badge and does not remove the entries. The button therefore stays, so
    // that past errors can still be opened.
    home->state()->errorCenter().resolve(QStringLiteral("a"));
    home->state()->errorCenter().resolve(QStringLiteral("b"));
    paint();
    paint();
    ASSERT_NE(panel().errorButton(), nullptr) << "resolved entries stay listed";
    EXPECT_EQ(panel().errorBadge(), 0);

    qobject_cast<QAbstractButton*>(panel().errorButton())->click();
    FakeClock::drain();
    EXPECT_TRUE(home->state()->errorDialogOpen());
}

// A control without an opener is disabled, and giving it one enables it. The names for screen
// readers have to equal the tooltips, because these tiles show a symbol and no caption.
TEST_F(QuilHomeTest, TheQuickActionsAndTheSettingsWaitForTheirOpeners) {
    h.seed(QuilLogicalModes::dynamicId);
    start();
    const auto& tiles = home->quickActions();
    ASSERT_EQ(tiles.size(), 3u);
    QStringList captions;
    for (QuickActionTile* tile : tiles) {
        captions << tile->toolTip();
        EXPECT_EQ(tile->accessibleName(), tile->toolTip());
        EXPECT_FALSE(tile->isEnabled());
        EXPECT_EQ(tile->look(), QuickActionTile::Look::symbolOnly);
        EXPECT_TRUE(home->controls()->isAncestorOf(tile)) << "the desktop panel shows them";
    }
    EXPECT_EQ(captions, (QStringList{QStringLiteral("Связь"), QStringLiteral("Руководство"), QStringLiteral("Проблема")}));
    EXPECT_FALSE(home->controls()->settingsEnabled());
    // The tile is disabled, and a disabled button ignores click(), so nothing may happen here
    // although no opener is set.
    tiles[0]->click();

    QStringList opened;
    home->setOpeners({.connectionCheck = [&] { opened << QStringLiteral("check"); },
                      .guide = [&] { opened << QStringLiteral("guide"); },
                      .problemReport = [&] { opened << QStringLiteral("report"); },
                      .settings = [&] { opened << QStringLiteral("settings"); }});
    for (QuickActionTile* tile : tiles) {
        EXPECT_TRUE(tile->isEnabled());
        tile->click();
    }
    home->controls()->findChild<QAbstractButton*>(QString::fromLatin1(DesktopControls::kSettingsKey))->click();
    // One entry per click in the order of the controls, which shows that no opener is wired to
    // another control's tile.
    EXPECT_EQ(opened, (QStringList{QStringLiteral("check"), QStringLiteral("guide"), QStringLiteral("report"),
                                   QStringLiteral("settings")}));

    // A new set replaces the old one as a whole: openers left out are gone, so their controls are
    // disabled again and do not keep an earlier handler.
    home->setOpeners({.guide = [&] { opened << QStringLiteral("guide again"); }});
    EXPECT_FALSE(tiles[0]->isEnabled());
    EXPECT_TRUE(tiles[1]->isEnabled());
    EXPECT_FALSE(home->controls()->settingsEnabled());
}

// Holds the update page's flag with a page on the navigator until it is popped.
QCoro::Task<void> holdUpdatePage(QuilHomeState& state, RootNavigator* navigator) {
    std::function<QCoro::Task<void>()> show = [navigator]() -> QCoro::Task<void> {
        auto closed = navigator->push(new QLabel(QStringLiteral("update")), {QStringLiteral("/update")});
        (void)co_await closed;
    };
    co_await state.open(HomeOverlay::updatePage, std::move(show));
}

TEST_F(QuilHomeTest, TheStatesOpenersRunFromTheControlsEachWithItsGuard) {
    h.seed(QuilLogicalModes::dynamicId);
    start();
    home->setOpeners(home->stateOpeners());
    const auto& tiles = home->quickActions();
    auto* settings = home->controls()->findChild<QAbstractButton*>(QString::fromLatin1(DesktopControls::kSettingsKey));
    ASSERT_TRUE(home->controls()->settingsEnabled());
    const auto press = [](QAbstractButton* button) {
        button->click();
        FakeClock::drain();
    };
    // Each control opens its page; nothing else opens while the settings are up.
    const QStringList pages{"/speed", "/guide", "/report"};
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        ASSERT_TRUE(tiles[i]->isEnabled());
        press(tiles[i]);
        EXPECT_EQ(navigator->routeNames(), (QStringList{"/", pages[static_cast<qsizetype>(i)]}));
        navigator->pop();
        FakeClock::drain();
    }
    press(settings);
    ASSERT_EQ(navigator->routeNames(), (QStringList{"/", "/settings"}));
    // click() reaches the tiles even though the settings page covers them, so it is the state's
    // guard that is tested here and not the covering.
    for (QuickActionTile* tile : tiles) {
        press(tile);
    }
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/settings"})) << "the quick actions do nothing";
    navigator->pop();
    FakeClock::drain();

    // Under the update page the settings entry does nothing.
    const auto update = test::startTask(holdUpdatePage(*home->state(), navigator));
    // Starts the task up to its wait, so that the update page is on the navigator and its flag is
    // set before the press.
    FakeClock::drain();
    press(settings);
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/update"}));
    navigator->pop();
    FakeClock::drain();
    // Popping the page ends the waiting task, and the flag falls with it.
    EXPECT_TRUE(update.isReady());
    EXPECT_FALSE(home->state()->updatePageOpen());
}

TEST_F(QuilHomeTest, GoldenDisconnectedInDynamic) {
    h.seed(QuilLogicalModes::dynamicId);
    start();
    // The image is taken right after the first paint, with neither clock advanced, so the
    // animations stand at their beginning.
    EXPECT_TRUE(test::matchesGolden(grab(), QStringLiteral("home_disconnected_dynamic")));
}

TEST_F(QuilHomeTest, GoldenConnectedInSmart) {
    h.seed(QuilLogicalModes::smartId);
    // Connects before the home exists, so its drawings are made for the connected state from the
    // start. The test below reaches the same picture by the other way.
    h.connect();
    start();
    expectConnectedSmartGolden();
}

// The header's shield and sentence, the tiles and the rows keep their drawings between changes:
// a home shown disconnected first, then connected, shows what a home shown connected shows.
TEST_F(QuilHomeTest, ConnectingShowsInTheKeptDrawingsAsInAHomeShownConnected) {
    h.seed(QuilLogicalModes::smartId);
    start();
    // The grab itself is not needed. It makes the home draw everything once while disconnected, so
    // that there are kept drawings that connecting has to renew.
    static_cast<void>(grab());
    h.connect();
    FakeClock::drain();
    // The same golden picture as for a home first shown connected, so a drawing left over from the
    // disconnected state would show as a difference.
    expectConnectedSmartGolden();
}

}  // namespace
}  // namespace quil
