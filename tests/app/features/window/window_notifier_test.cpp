/*
 * Opens the real window from stored preferences and checks where it appears, what is written back
 * and how requests to quit are answered. A test calls make, then store where it needs a saved
 * state, and only then window, since the notifier reads the preferences as it starts. The tests of
 * closing, saving and terminate requests add the root view's wrapper with wrap. Exits are followed
 * through three counts: the gateway's disconnects, the removals of the tray icon and the calls to
 * quit. The save delay runs on the fake clock.
 */
#include "app/features/window/window_notifier.h"

#include "app/core/container/container.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/preferences/preferences.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/root/window_wrapper.h"
#include "app/features/tray/system_tray_notifier.h"
#include "app/features/tray/tray_platform.h"
#include "app/features/window/exit_requests.h"
#include "app/features/window/show_requests.h"
#include "app/quil/quil_providers.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_tray_platform.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/quil_controller_harness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>

namespace quil {
namespace {

using namespace std::chrono_literals;

// One display of 1920 × 1080 with a 40 px panel at the bottom.
const QRect kDisplay(0, 0, 1920, 1040);

class WindowNotifierTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The wrapper was built on the container and has to go before it.
        m_wrapper.reset();
        m_container.reset();
    }

    // The container of the run, with the tray either started (a value) or failed.
    Container& make(bool trayStarted = true) {
        std::vector<Override> overrides{
            sharedPreferencesProvider.overrideWithValue(m_store),
            appLifecycleProvider.overrideWithValue(std::shared_ptr<AppLifecycle>(m_lifecycle)),
            quilControllerProvider.overrideWith([this](CellRef) {
                // Looked at each time the controller cell is built, so a test can start with a
                // working controller, set the flag and invalidate the cell to break it later.
                if (m_controllerBroken) {
                    throw StateError(QStringLiteral("no controller on purpose"));
                }
                return m_harness.controller;
            }),
            trayPlatformProvider.overrideWithValue(&m_tray),
            windowNotifierProvider.overrideWith([this](CellRef ref) {
                // The list begins with an empty rectangle. It must neither count as a place for
                // the window nor be the area to centre in, and the centred cases below do come out
                // of kDisplay.
                return makeWindowNotifierOn(ref, WindowNotifier::Platform{
                                                     .displays = [] { return std::vector<QRect>{QRect(), kDisplay}; },
                                                     .quit = [this] { ++m_quits; },
                                                     .holdFirstFrame = false,
                                                 });
            }),
        };
        if (trayStarted) {
            // A null tray is still a value, and a cell that holds a value instead of an error
            // counts as started.
            overrides.push_back(systemTrayNotifierProvider.overrideWithValue(nullptr));
        } else {
            // The co_return after the throw is never reached, but it makes the lambda a coroutine.
            // The error therefore ends up in the task, as that of a real failed start would, and
            // is not thrown out of the override.
            overrides.push_back(systemTrayNotifierProvider.overrideWith([](CellRef) -> QCoro::Task<std::shared_ptr<SystemTrayNotifier>> {
                throw StateError(QStringLiteral("the desktop has no system tray"));
                co_return std::shared_ptr<SystemTrayNotifier>();
            }));
        }
        m_container = std::make_unique<Container>(ContainerOptions{.overrides = std::move(overrides), .scheduler = &m_harness.clock});
        test::runTask(awaitStore());
        return *m_container;
    }

    QCoro::Task<void> awaitStore() { co_await m_container->future(sharedPreferencesProvider); }

    void store(std::optional<QSizeF> size, std::optional<QPointF> position, bool maximized = false, bool silent = false) {
        // A missing size or position is not written at all, which leaves the preference at its
        // default. The two flags are always written.
        if (size) {
            EXPECT_TRUE(test::runTask(m_container->notifier(Preferences::windowSize)->update(*size)));
        }
        if (position) {
            EXPECT_TRUE(test::runTask(m_container->notifier(Preferences::windowPosition)->update(position)));
        }
        EXPECT_TRUE(test::runTask(m_container->notifier(Preferences::windowMaximized)->update(maximized)));
        EXPECT_TRUE(test::runTask(m_container->notifier(Preferences::silentStart)->update(silent)));
    }

    std::shared_ptr<WindowNotifier> window() {
        auto future = m_container->future(windowNotifierProvider);
        return test::waitReady(future);
    }

    // The root view's wrapper, as the app makes it.
    WindowWrapper& wrap() {
        m_wrapper = std::make_unique<WindowWrapper>(*m_container, new QLabel(QStringLiteral("home")));
        return *m_wrapper;
    }

    void settle() {
        // Qt's events come first, because moves, resizes and state changes start the work that the
        // drain then finishes. The other way round, that work would still be waiting when settle
        // returns.
        QCoreApplication::processEvents();
        test::FakeClock::drain();
    }

    QSizeF storedSize() { return m_container->read(Preferences::windowSize); }
    std::optional<QPointF> storedPosition() { return m_container->read(Preferences::windowPosition); }
    bool storedMaximized() { return m_container->read(Preferences::windowMaximized); }

    // Holds the clock that serves as the container's scheduler, so it is declared first and
    // outlives the container.
    test::QuilControllerHarness m_harness;
    std::shared_ptr<test::InMemoryKeyValueStore> m_store = std::make_shared<test::InMemoryKeyValueStore>();
    std::shared_ptr<test::FakeAppLifecycle> m_lifecycle = std::make_shared<test::FakeAppLifecycle>();
    test::FakeTrayPlatform m_tray;
    int m_quits = 0;
    bool m_controllerBroken = false;
    std::unique_ptr<Container> m_container;
    std::unique_ptr<WindowWrapper> m_wrapper;
};

struct PlacementCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique among the cases.
    const char* name;
    std::optional<QSizeF> storedSize;
    std::optional<QPointF> storedPosition;
    QSize size;
    QPoint position;
};

class WindowPlacementTest : public WindowNotifierTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(WindowPlacementTest, OpensWhereTheStoredStateAllows) {
    const PlacementCase& row = GetParam();
    make();
    store(row.storedSize, row.storedPosition);
    auto notifier = window();
    EXPECT_EQ(notifier->window()->size(), row.size);
    EXPECT_EQ(notifier->window()->pos(), row.position);
    EXPECT_TRUE(notifier->window()->isVisible());
    EXPECT_FALSE(notifier->window()->isMaximized());
    // Each side is raised to this minimum by itself: 600 by 400 opens as 780 by 600, and 700 by
    // 900 as 780 by 900.
    EXPECT_EQ(notifier->window()->minimumSize(), QSize(780, 600));
}

// The area is 1920 by 1040, so centring 1060 by 760 gives x = (1920 - 1060) / 2 = 430 and y =
// (1040 - 760) / 2 = 140, and 780 by 600 gives 570 and 220. A stored place may overhang the area
// by up to 10 px: at y = 450 the bottom edge is at 1050 and the place is kept, while at 451 it is
// at 1051 and the window is centred.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPlacementTest,
    ::testing::Values(
        PlacementCase{"NothingStored", std::nullopt, std::nullopt, QSize(1060, 760), QPoint(430, 140)},
        PlacementCase{"TooSmallAtAVisiblePlace", QSizeF(600, 400), QPointF(100, 120), QSize(780, 600), QPoint(100, 120)},
        PlacementCase{"EachSideRaisedAlone", QSizeF(700, 900), QPointF(100, 120), QSize(780, 900), QPoint(100, 120)},
        PlacementCase{"EightPixelsLeftOfTheArea", QSizeF(780, 600), QPointF(-8, 120), QSize(780, 600), QPoint(-8, 120)},
        PlacementCase{"ElevenPixelsLeftIsCentred", QSizeF(780, 600), QPointF(-11, 120), QSize(780, 600), QPoint(570, 220)},
        PlacementCase{"TenPastTheBottomPanel", QSizeF(780, 600), QPointF(100, 450), QSize(780, 600), QPoint(100, 450)},
        PlacementCase{"ElevenPastTheBottomPanel", QSizeF(780, 600), QPointF(100, 451), QSize(780, 600), QPoint(570, 220)},
        PlacementCase{"OnADisplayThatWentAway", QSizeF(1060, 760), QPointF(2500, 100), QSize(1060, 760), QPoint(430, 140)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowNotifierTest, RestoresMaximizedAndLogsTheStateInOrder) {
    make();
    store(QSizeF(900, 700), QPointF(40, 50), true);
    test::LogCapture log;
    auto notifier = window();
    EXPECT_TRUE(notifier->window()->isMaximized());
    QStringList lines;
    for (const QString& line : log.lines()) {
        if (line.contains(QStringLiteral("|WindowNotifier|"))) {
            // Drops the first two fields of the log line and keeps everything after them, even if
            // the message itself holds the separator.
            lines << line.section(QLatin1Char('|'), 2);
        }
    }
    // The order matters: the position is restored before the window is maximized, so unmaximizing
    // has a normal place to return to, and the window is shown last, so none of this happens
    // before the user's eyes.
    EXPECT_EQ(lines, (QStringList{"window state. maximized: true", "window state. size: Size(900, 700)",
                                  "window state. position: Offset(40, 50)", "window state. silent start: Disabled",
                                  "restoring window to position: Offset(40, 50)", "restoring window to maximized state",
                                  "showing app window on start"}));
}

TEST_F(WindowNotifierTest, SilentStartStaysHiddenUntilShown) {
    make();
    store(std::nullopt, std::nullopt, false, true);
    test::LogCapture log;
    auto notifier = window();
    EXPECT_FALSE(notifier->window()->isVisible());
    EXPECT_TRUE(log.contains(QStringLiteral("silent start, remain hidden accessible via tray")));
    // The window is placed even though it stays hidden, so a later show finds it in position.
    EXPECT_TRUE(log.contains(QStringLiteral("no previous position found, centering window")));

    test::runTask(notifier->show(true));
    EXPECT_TRUE(notifier->window()->isVisible());
    test::runTask(notifier->hide());
    EXPECT_FALSE(notifier->window()->isVisible());
}

TEST_F(WindowNotifierTest, AnotherStartBringsTheWindowForwardEvenWhenItCameFirst) {
    make();
    store(std::nullopt, std::nullopt, false, true);
    // A later start while this one was still starting: kept until the window exists.
    ShowRequests::request();
    test::LogCapture log;
    auto notifier = window();
    // The kept request is answered by queued work after the window exists, so it has to run before
    // the checks.
    settle();
    QWidget* shown = notifier->window();
    EXPECT_TRUE(shown->isVisible()) << "despite silent start";
    EXPECT_FALSE(shown->testAttribute(Qt::WA_ShowWithoutActivating)) << "with focus";
    EXPECT_TRUE(log.contains(QStringLiteral("showing the window for another start")));

    test::runTask(notifier->hide());
    // Hidden and minimized together: making the window visible is not enough here, it must be
    // restored as well.
    shown->setWindowState(Qt::WindowMinimized);
    ShowRequests::request();
    settle();
    EXPECT_TRUE(shown->isVisible());
    EXPECT_FALSE(shown->isMinimized());

    // With the window gone, a request waits for the next one instead of reaching the old.
    notifier.reset();
    m_container.reset();
    ShowRequests::request();
    make();
    store(std::nullopt, std::nullopt, false, true);
    // Silent start is on again, so only the request made in between can have shown the window.
    EXPECT_TRUE(window()->window()->isVisible());
}

TEST_F(WindowNotifierTest, MaximizingStoresOnlyTheFlagAndUnmaximizingTheGeometry) {
    make();
    store(QSizeF(900, 700), QPointF(40, 50));
    auto notifier = window();
    wrap();
    QWidget& shown = *notifier->window();

    shown.setWindowState(Qt::WindowMaximized);
    settle();
    m_harness.clock.advance(WindowNotifier::kSaveDelay);
    settle();
    EXPECT_TRUE(storedMaximized());
    // The maximized geometry must not replace these values, or the window would have no normal
    // size to go back to after a restart.
    EXPECT_EQ(storedSize(), QSizeF(900, 700));
    EXPECT_EQ(storedPosition(), QPointF(40, 50));

    shown.setWindowState(Qt::WindowNoState);
    // The state change is dealt with before the new geometry arrives, so the move and the resize
    // are taken as those of a normal window.
    settle();
    shown.setGeometry(QRect(QPoint(200, 150), QSize(1000, 720)));
    settle();
    m_harness.clock.advance(WindowNotifier::kSaveDelay);
    settle();
    EXPECT_FALSE(storedMaximized());
    // Compared with what the window reports, since the platform may adjust a requested place. Only
    // the size is also checked against the request.
    EXPECT_EQ(storedSize(), QSizeF(shown.size()));
    EXPECT_EQ(storedPosition(), QPointF(shown.pos()));
    EXPECT_EQ(shown.size(), QSize(1000, 720));
}

TEST_F(WindowNotifierTest, ADragIsStoredOnceItPauses) {
    make();
    auto notifier = window();
    wrap();
    // Taken after the start, so anything written while the window opened is not counted.
    const int before = m_store->writes();
    for (int step = 0; step < 5; ++step) {
        // Five moves 100 ms apart, to x = 100, 110, 120, 130 and 140. A save during them would
        // store one of the places in between.
        notifier->window()->move(100 + step * 10, 100);
        settle();
        m_harness.clock.advance(100ms);
    }
    EXPECT_EQ(m_store->writes(), before) << "nothing is written while the drag goes on";
    m_harness.clock.advance(WindowNotifier::kSaveDelay);
    settle();
    // One write each for the maximized flag, the size and the position. Saving at every step would
    // have made fifteen.
    EXPECT_EQ(m_store->writes(), before + 3);
    EXPECT_EQ(storedPosition(), QPointF(140, 100));
    EXPECT_EQ(storedSize(), QSizeF(1060, 760));
}

TEST_F(WindowNotifierTest, QuitWhileConnectedDisconnectsRemovesTheIconAndEnds) {
    m_harness.seed();
    m_harness.connect();
    make();
    auto notifier = window();
    ASSERT_EQ(m_harness.controller->state(), TunnelState::connected);

    EXPECT_TRUE(test::runTask(notifier->exit()));
    // The exit leaves one mark on each counter: one disconnect, one icon removed and one quit.
    EXPECT_EQ(m_harness.gateway->disconnectScript.callCount(), 1u);
    EXPECT_EQ(m_harness.controller->state(), TunnelState::disconnected);
    EXPECT_EQ(m_tray.destroys, 1);
    EXPECT_EQ(m_quits, 1);
    EXPECT_TRUE(notifier->exitReady());

    // Once confirmed, a terminate request passes at once and disconnects nothing more.
    EXPECT_TRUE(test::runTask(notifier->prepareExit()));
    EXPECT_EQ(m_harness.gateway->disconnectScript.callCount(), 1u);
}

TEST_F(WindowNotifierTest, QuitWithTheTunnelDownAsksTheCoreForNothing) {
    m_harness.seed();
    make();
    auto notifier = window();
    // Where the helper cannot be reached, a stop would fail and the app could never quit.
    m_harness.gateway->disconnectScript.enqueueError(StateError(QStringLiteral("no helper")));
    EXPECT_TRUE(test::runTask(notifier->exit()));
    // The queued error is never used, because with the tunnel down no stop is sent.
    EXPECT_EQ(m_harness.gateway->disconnectScript.callCount(), 0u);
    EXPECT_EQ(m_quits, 1);
    EXPECT_EQ(m_tray.destroys, 1);
}

TEST_F(WindowNotifierTest, QuitDuringAConnectDisconnectsNothingAndBringsTheWindowForward) {
    m_harness.seed();
    make();
    store(std::nullopt, std::nullopt, false, true);
    auto notifier = window();
    // Silent start has to leave the window hidden, or its being visible after the refused exit
    // would prove nothing.
    ASSERT_FALSE(notifier->window()->isVisible());
    m_harness.gateway->connectScript.enqueueHold();
    auto connecting = test::startTask(m_harness.controller->toggle());
    // Brings the connect as far as the held gateway call, so the controller is busy when the exit
    // asks.
    test::FakeClock::drain();
    ASSERT_TRUE(m_harness.controller->busy());

    EXPECT_FALSE(test::runTask(notifier->exit()));
    EXPECT_EQ(m_harness.gateway->disconnectScript.callCount(), 0u);
    EXPECT_TRUE(notifier->window()->isVisible());
    EXPECT_EQ(m_quits, 0);
    EXPECT_EQ(m_tray.destroys, 0);
    // A refusal leaves both flags clear, so quitting can be tried again once the connect is over.
    EXPECT_FALSE(notifier->exitRunning());
    EXPECT_FALSE(notifier->exitReady());

    m_harness.gateway->connectScript.releaseNext(unit);
    test::waitReady(connecting);
}

TEST_F(WindowNotifierTest, ASecondQuitDuringTheFirstIsRefused) {
    m_harness.seed();
    m_harness.connect();
    make();
    auto notifier = window();
    // The held disconnect stops the first preparation halfway, which is the only moment at which a
    // second one can meet it.
    m_harness.gateway->disconnectScript.enqueueHold();
    auto first = test::startTask(notifier->prepareExit());
    test::FakeClock::drain();
    ASSERT_TRUE(notifier->exitRunning());

    // The second call does not join the first and wait for its result. It gets false at once, and
    // the first still ends with true.
    EXPECT_FALSE(test::runTask(notifier->prepareExit()));
    m_harness.gateway->disconnectScript.releaseNext(unit);
    EXPECT_TRUE(test::waitReady(first));
    EXPECT_EQ(m_harness.gateway->disconnectScript.callCount(), 1u);
    // The running flag is cleared after a success as well.
    EXPECT_FALSE(notifier->exitRunning());
}

TEST_F(WindowNotifierTest, AFailedPreparationClearsTheRunningFlagAndReachesTheCaller) {
    make();
    auto notifier = window();
    m_controllerBroken = true;
    // The flag is set before this line because the rebuilt cell reads it. The window itself had
    // already started with a working controller.
    m_container->invalidate(quilControllerProvider);
    EXPECT_ANY_THROW(test::runTask(notifier->prepareExit()));
    // If the flag stayed set after the error, every later attempt to quit would be refused as a
    // second one.
    EXPECT_FALSE(notifier->exitRunning());
    EXPECT_FALSE(notifier->exitReady());
    EXPECT_EQ(m_quits, 0);
}

TEST_F(WindowNotifierTest, CloseHidesToTheTray) {
    m_harness.seed();
    make(true);
    auto notifier = window();
    wrap();
    // close returns false because the wrapper turns the close event down; the window is hidden by
    // the work that follows.
    EXPECT_FALSE(notifier->window()->close());
    settle();
    EXPECT_FALSE(notifier->window()->isVisible());
    EXPECT_EQ(m_quits, 0);
    EXPECT_EQ(m_harness.gateway->disconnectScript.callCount(), 0u);
}

TEST_F(WindowNotifierTest, WithoutATrayCloseIsAQuitRequestAndARefusalKeepsTheWindow) {
    m_harness.seed();
    make(false);
    auto notifier = window();
    wrap();
    m_harness.gateway->connectScript.enqueueHold();
    auto connecting = test::startTask(m_harness.controller->toggle());
    test::FakeClock::drain();

    notifier->window()->close();
    settle();
    // The connect is under way, so the quit request is refused as it would be from the tray.
    EXPECT_TRUE(notifier->window()->isVisible());
    EXPECT_EQ(m_quits, 0);

    m_harness.gateway->connectScript.releaseNext(unit);
    test::waitReady(connecting);
    // The released connect has brought the tunnel up, so this second close has a tunnel to stop
    // before it can quit.
    notifier->window()->close();
    test::waitUntil([this] { return m_quits == 1; });
    EXPECT_EQ(m_harness.controller->state(), TunnelState::disconnected);
}

TEST_F(WindowNotifierTest, TerminateRequestsGoThroughTheExitPreparation) {
    m_harness.seed();
    m_harness.connect();
    make();
    auto notifier = window();
    // The tunnel is up and yet the request passes, as no wrapper is there to answer it.
    EXPECT_TRUE(test::runTask(ExitRequests::request())) << "before the root view nothing holds the app";

    WindowWrapper& wrapper = wrap();
    m_harness.gateway->disconnectScript.enqueueHold();
    // This call must answer at once and cannot wait for the tunnel. It says no, starts the
    // preparation, and the app ends later through the quit.
    EXPECT_FALSE(wrapper.terminateRequested());
    test::FakeClock::drain();
    EXPECT_FALSE(test::runTask(ExitRequests::request())) << "a second request during the first is refused";
    m_harness.gateway->disconnectScript.releaseNext(unit);
    test::waitUntil([this] { return m_quits == 1; });
    // With the preparation done the same call now says yes, and the disconnect count below shows
    // that nothing is stopped twice.
    EXPECT_TRUE(wrapper.terminateRequested());
    EXPECT_TRUE(test::runTask(ExitRequests::request()));
    EXPECT_EQ(m_harness.gateway->disconnectScript.callCount(), 1u);

    // Once the wrapper is gone, requests are granted as they were before it was made.
    m_wrapper.reset();
    EXPECT_TRUE(test::runTask(ExitRequests::request()));
}

TEST_F(WindowNotifierTest, ATerminateRequestDuringAConnectEndsTheAppOnceItIsOver) {
    m_harness.seed();
    make();
    auto notifier = window();
    wrap();
    m_harness.gateway->connectScript.enqueueHold();
    auto connecting = test::startTask(m_harness.controller->toggle());
    test::FakeClock::drain();
    ASSERT_TRUE(m_harness.controller->busy());

    // Started without waiting for it, since it can end only after the connect, which this test
    // itself releases further down. An exit from within the app is refused in the same situation;
    // this request is held back instead.
    auto request = test::startTask(ExitRequests::request());
    test::FakeClock::drain();
    EXPECT_FALSE(request.isReady()) << "a signal's sender cannot be told to wait, so the request does";
    EXPECT_EQ(m_harness.gateway->disconnectScript.callCount(), 0u);

    m_harness.gateway->connectScript.releaseNext(unit);
    test::waitReady(connecting);
    EXPECT_TRUE(test::waitReady(request));
    // None while the connect was running and one after it: the preparation waits for the tunnel to
    // come up and then stops it.
    EXPECT_EQ(m_harness.gateway->disconnectScript.callCount(), 1u);
    EXPECT_TRUE(notifier->exitReady());
}

}  // namespace
}  // namespace quil
