#include "app/quil/ui/home/quil_home_state.h"

#include "app/features/root/root_navigator.h"
#include "app/quil/domain/black_box_controller.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/guide/app_guide.h"
#include "app/quil/ui/guide/guide_card.h"
#include "app/quil/ui/home/home_detail_frame.h"
#include "app/quil/ui/home/home_report_page.h"
#include "app/quil/ui/home/home_speed_page.h"
#include "tests/support/fake_black_box_backend.h"
#include "tests/support/fake_black_box_push.h"
#include "tests/support/fake_black_box_store.h"
#include "tests/support/fake_desktop_app_updates.h"
#include "tests/support/home_state_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>

namespace quil {
namespace {

using test::FakeClock;

QCoro::Task<QString> installedBuild() {
    co_return QStringLiteral("1.4.0+88");
}

// The home's openers over the home state rig: the settings page is a stand-in that records what
// the home gave it, the update page a label; the guide and the check and report in their frame
// are the real pages.
class QuilHomeOpenersTest : public ::testing::Test {
protected:
    ~QuilHomeOpenersTest() override {
        // Pages still up are popped, so that their openers end before the home goes.
        while (rig.navigator->routeNames().size() > 1) {
            // The home's own route "/" counts as one, so the loop ends with only the home left.
            // Draining after each pop lets that page's opener run to its end before the next page
            // goes.
            rig.navigator->pop();
            FakeClock::drain();
        }
    }

    QuilHomeState& start(std::shared_ptr<test::FakeDesktopAppUpdates> updates = nullptr) {
        QuilHomeInputs inputs = rig.inputs();
        inputs.desktopUpdates = updates;
        if (updates) {
            // Answers true without touching the updater, so its phase changes only when a test
            // sets it.
            inputs.checkDesktopUpdate = [](bool) -> QCoro::Task<bool> { co_return true; };
        }
        QuilHomeServices services = rig.services();
        services.settingsPage = [this](std::shared_ptr<QuilController> controller, std::shared_ptr<PersonalAccess>,
                                       std::function<void()> onBlackBox) -> QWidget* {
            // Both arguments are recorded before the refusal, so an attempt that fails is counted
            // too. The console opener may be an empty function, which is how a home without a
            // console is told apart.
            settingsControllers.push_back(controller);
            blackBoxOpeners.push_back(onBlackBox);
            if (refuseSettings) {
                throw StateError(QStringLiteral("no settings here"));
            }
            return new QLabel(QStringLiteral("settings"));
        };
        services.updatePage = [](std::shared_ptr<DesktopAppUpdates>) -> QWidget* {
            return new QLabel(QStringLiteral("update"));
        };
        rig.home = new QWidget();
        rig.state = new QuilHomeState(rig.home, std::move(inputs), std::move(services));
        rig.navigator->setHome(rig.home);
        rig.window.show();
        rig.paint();
        return *rig.state;
    }

    QStringList routes() const { return rig.navigator->routeNames(); }
    // Starts `open` without waiting for its page to close.
    SharedFuture<void> run(QCoro::Task<void> open) {
        // The task runs up to the push during the drain. The future stays unready while the page
        // is up; if the opener was refused, it is ready at once.
        auto started = test::startTask(std::move(open));
        FakeClock::drain();
        return started;
    }
    void back() {
        rig.navigator->pop();
        // The pop only completes the page's future; the opener clears its flag when it resumes,
        // which happens in the drain.
        FakeClock::drain();
    }
    // Gives null when the top page is of another kind, so a null check also tells whether a detail
    // page is on top.
    HomeDetailFrame* frame() const { return qobject_cast<HomeDetailFrame*>(rig.navigator->topPage()); }

    test::HomeStateRig rig;
    std::vector<std::shared_ptr<QuilController>> settingsControllers;
    std::vector<std::function<void()>> blackBoxOpeners;
    bool refuseSettings = false;
};

TEST_F(QuilHomeOpenersTest, EachOpenerPushesItsRouteAndHoldsThePageFlagWhileItIsUp) {
    QuilHomeState& state = start();
    struct Case {
        const char* route;
        std::function<QCoro::Task<void>()> open;
    };
    // The cases hold functions and not tasks, because each opener is started several times: once
    // to open its page, and once more under each of the four pages to be refused.
    const std::vector<Case> cases{
        {"/settings", [&] { return state.openSettings(); }},
        {"/guide", [&] { return state.openGuide(); }},
        {"/speed", [&] { return state.openDetail(HomeDetail::speed); }},
        {"/report", [&] { return state.openDetail(HomeDetail::report); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        const std::uint64_t generation = state.motionGeneration();
        const auto opened = run(c.open());
        EXPECT_EQ(routes(), (QStringList{"/", c.route}));
        EXPECT_TRUE(state.pageOpen());
        EXPECT_FALSE(state.idleForeground());
        EXPECT_GT(state.motionGeneration(), generation) << "the home's motion stopped";
        // No opener acts while a page is up: this is what the quick actions and the settings
        // entry call.
        for (const Case& other : cases) {
            const auto refused = run(other.open());
            EXPECT_TRUE(refused.isReady()) << other.route;
        }
        EXPECT_EQ(routes(), (QStringList{"/", c.route}));
        EXPECT_FALSE(opened.isReady()) << "the opener waits for its page";
        back();
        EXPECT_FALSE(state.pageOpen());
        EXPECT_TRUE(state.idleForeground());
        EXPECT_TRUE(opened.isReady());
    }
    // The settings were asked for five times, once for real and four times under a page. One
    // recorded controller shows that a refused opener doesn't even build its page.
    ASSERT_EQ(settingsControllers.size(), 1u);
    EXPECT_EQ(settingsControllers[0], rig.h.controller);
}

TEST_F(QuilHomeOpenersTest, TheSettingsWaitForTheFrontAndStayShutUnderTheUpdatePage) {
    auto updates = std::make_shared<test::FakeDesktopAppUpdates>();
    QuilHomeState& state = start(updates);
    // Inactive still counts as visible, so this separates the two conditions: the settings need
    // the resumed state.
    rig.view.setLifecycle(AppLifecycleState::inactive);
    FakeClock::drain();
    (void)run(state.openSettings());
    EXPECT_EQ(routes(), QStringList{"/"}) << "visible but not resumed";
    EXPECT_FALSE(state.pageOpen());
    rig.view.setLifecycle(AppLifecycleState::resumed);
    FakeClock::drain();

    (void)run(state.showNativeUpdatePage());
    ASSERT_EQ(routes(), (QStringList{"/", "/update"}));
    (void)run(state.openSettings());
    EXPECT_EQ(routes(), (QStringList{"/", "/update"})) << "the settings entry does nothing over the update page";
    // Neither refusal, inactive or under the update page, got as far as making a settings page.
    EXPECT_TRUE(settingsControllers.empty());
    // The guide's guard is the page flag alone.
    (void)run(state.openGuide());
    EXPECT_EQ(routes(), (QStringList{"/", "/update", "/guide"}));
    // The first pop takes the guide and the second the update page; only then is the home on top
    // again and the settings can open.
    back();
    back();
    (void)run(state.openSettings());
    EXPECT_EQ(routes(), (QStringList{"/", "/settings"}));
}

TEST_F(QuilHomeOpenersTest, AnUpdateThatCameWhileTheSettingsWereOpenIsOfferedWhenTheyClose) {
    auto updates = std::make_shared<test::FakeDesktopAppUpdates>();
    QuilHomeState& state = start(updates);
    (void)run(state.openSettings());
    // The version arrives while the page flag is held. It must be neither offered nor noted as
    // offered, or it would be lost when the settings close.
    updates->set({.phase = DesktopUpdatePhase::available, .version = QStringLiteral("2.0.0")});
    rig.paint();
    EXPECT_EQ(routes(), (QStringList{"/", "/settings"})) << "nothing is offered over the settings";
    EXPECT_TRUE(state.offeredUpdateVersions().isEmpty());
    back();
    rig.paint();
    EXPECT_EQ(routes(), (QStringList{"/", "/update"}));
    EXPECT_TRUE(state.offeredUpdateVersions().contains(QStringLiteral("2.0.0")));
    EXPECT_TRUE(state.updatePageOpen());
}

TEST_F(QuilHomeOpenersTest, ASettingsPageThatCantBeMadeClearsTheFlagAndPassesTheFailureOn) {
    QuilHomeState& state = start();
    refuseSettings = true;
    const auto opened = run(state.openSettings());
    ASSERT_TRUE(opened.isReady());
    // The opener's failure is stored in its future and thrown again by result(), so the caller
    // hears of it although the flag has already been cleared.
    EXPECT_THROW(opened.result(), StateError);
    EXPECT_FALSE(state.pageOpen());
    EXPECT_TRUE(state.idleForeground());
    EXPECT_EQ(routes(), QStringList{"/"});
    refuseSettings = false;
    (void)run(state.openSettings());
    EXPECT_EQ(routes(), (QStringList{"/", "/settings"})) << "the next press opens them";
}

TEST_F(QuilHomeOpenersTest, TheSettingsOpenTheConsoleOnlyWithAConsoleController) {
    const auto backend = std::make_shared<test::FakeBlackBoxBackend>();
    auto console = std::make_shared<BlackBoxController>(backend, [] { return installedBuild(); },
                                                        std::make_shared<test::FakeBlackBoxStore>(),
                                                        std::make_shared<test::FakeBlackBoxPush>());
    test::waitReady(console->initialize());
    // Set before start(), which reads the rig's inputs once when it makes the home.
    rig.blackBox = console;
    QuilHomeState& state = start();
    (void)run(state.openSettings());
    ASSERT_EQ(blackBoxOpeners.size(), 1u);
    ASSERT_TRUE(blackBoxOpeners[0]);
    // Calls the function the home gave the settings page, as a press on the console entry would.
    // The console lands on top of the settings, so it takes two pops to reach the home.
    blackBoxOpeners[0]();
    FakeClock::drain();
    EXPECT_EQ(routes(), (QStringList{"/", "/settings", "/settings/black-box"}));
    ASSERT_EQ(rig.consoles.size(), 1u);
    EXPECT_EQ(rig.consoles[0], console);
    back();
    EXPECT_TRUE(state.pageOpen()) << "the settings under the console are still up";
    back();
    EXPECT_FALSE(state.pageOpen());

    // Only the controller is named, so the remaining inputs take their defaults, with no console
    // among them. The home on screen has to use the new inputs the next time the settings open.
    state.setInputs(QuilHomeInputs{.controller = rig.h.controller});
    (void)run(state.openSettings());
    ASSERT_EQ(blackBoxOpeners.size(), 2u);
    EXPECT_FALSE(blackBoxOpeners[1]) << "no console controller, no console entry";
    back();
    // Lets go whatever the fake backend still holds back, so that the console's work can end
    // before the test does.
    backend->steps.releaseAll();
    FakeClock::drain();
}

TEST_F(QuilHomeOpenersTest, TheGuideDescribesTheVisibleModesForTheDesktop) {
    QuilHomeState& state = start();
    (void)run(state.openGuide());
    auto* guide = qobject_cast<AppGuide*>(rig.navigator->topPage());
    ASSERT_NE(guide, nullptr);
    EXPECT_TRUE(guide->desktop());
    const auto& visible = rig.h.controller->visibleModes();
    // With fewer than two modes the comparison below could not tell the right order from a wrong
    // one.
    ASSERT_GE(visible.size(), 2u);
    // The modes chapter is opened by its header before its labels are looked up. They are then
    // compared by index, so the guide has to keep the controller's order.
    guide->card(AppGuide::kModesChapter)->header()->click();
    const auto names = guide->findChildren<QLabel*>(QStringLiteral("guide-mode-name"));
    ASSERT_EQ(names.size(), static_cast<qsizetype>(visible.size()));
    for (std::size_t i = 0; i < visible.size(); ++i) {
        EXPECT_EQ(names[static_cast<qsizetype>(i)]->text(), visible[i].name());
    }
}

TEST_F(QuilHomeOpenersTest, LeavingTheCheckWhileItRunsStopsItBeforeTheFlagIsCleared) {
    QuilHomeState& state = start();
    (void)run(state.openDetail(HomeDetail::speed));
    ASSERT_NE(frame(), nullptr);
    (void)run(state.startCheck());
    ASSERT_TRUE(rig.backend->measuring());
    // Where the flag is cleared the home syncs its motion, which moves the tick.
    std::optional<int> cancelsAtClear;
    // Keeps the cancel count from the first tick that finds the flag cleared. A count of 1 means
    // the check was stopped earlier; 0 would mean that the flag went first, and nullopt that no
    // tick came at all.
    QObject::connect(&state, &QuilHomeState::tickChanged, &state, [&] {
        if (!state.pageOpen() && !cancelsAtClear) {
            cancelsAtClear = rig.backend->cancels;
        }
    });
    frame()->backButton()->click();
    FakeClock::drain();
    EXPECT_EQ(routes(), QStringList{"/"});
    EXPECT_EQ(rig.backend->cancels, 1);
    EXPECT_EQ(cancelsAtClear, std::optional(1)) << "stopped while the page flag was still held";
    EXPECT_FALSE(state.measuring());
    EXPECT_EQ(state.reading().phase, CheckPhase::stopped);

    // A finished check, and the report page, leave the client alone.
    (void)run(state.openDetail(HomeDetail::speed));
    (void)run(state.startCheck());
    SpeedReading done;
    done.phase = CheckPhase::done;
    rig.backend->finish(done);
    FakeClock::drain();
    ASSERT_FALSE(state.measuring());
    back();
    (void)run(state.openDetail(HomeDetail::report));
    back();
    // Still the one cancel from the first half: leaving a finished check adds none, and neither
    // does leaving the report.
    EXPECT_EQ(rig.backend->cancels, 1);
    EXPECT_EQ(state.reading().phase, CheckPhase::done);
}

TEST_F(QuilHomeOpenersTest, TheFrameHoldsItsTitleBarAndACentredColumnOverTheBody) {
    QuilHomeState& state = start();
    struct Case {
        HomeDetail detail;
        const char* route;
        QString title;
        double textScale;
        int bar;
    };
    const std::vector<Case> cases{
        {HomeDetail::speed, "/speed", QStringLiteral("Проверка связи"), 1.0, 64},
        {HomeDetail::report, "/report", QStringLiteral("Сообщить о проблеме"), 1.0, 64},
        // 18 × 1.33 stays under 24, 18 × 1.34 passes it.
        {HomeDetail::speed, "/speed", QStringLiteral("Проверка связи"), 1.33, 64},
        {HomeDetail::report, "/report", QStringLiteral("Сообщить о проблеме"), 1.34, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        // Each page opens at scale 1.0 and is scaled afterwards, so a bar that took its height
        // only when it was made would fail the 1.34 row.
        rig.view.setTextScale(1.0);
        (void)run(state.openDetail(c.detail));
        HomeDetailFrame* shown = frame();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(routes(), (QStringList{"/", c.route}));
        EXPECT_EQ(shown->title()->text(), c.title);
        // The bar follows the text scale while the page is up.
        rig.view.setTextScale(c.textScale);
        // The new height reaches the layout through posted events, which have to run before it is
        // measured.
        QApplication::processEvents();
        EXPECT_EQ(shown->titleBar()->height(), c.bar);
        const bool speed = c.detail == HomeDetail::speed;
        EXPECT_EQ(qobject_cast<HomeSpeedPage*>(shown->body()) != nullptr, speed);
        EXPECT_EQ(qobject_cast<HomeReportPage*>(shown->body()) != nullptr, !speed);
        // The window is 900 wide: the column takes its most and sits in the middle.
        const QRect body(shown->body()->mapTo(shown, QPoint(0, 0)), shown->body()->size());
        EXPECT_EQ(body.width(), HomeDetailFrame::kMostContentWidth);
        EXPECT_NEAR(body.center().x(), shown->rect().center().x(), 8);
        // The column starts 8 below the bar, at 72 under a bar of 64 and at 88 under one of 80.
        EXPECT_EQ(body.top(), shown->titleBar()->height() + 8);
        // One gradient runs on under the bar and the column: no band where the column starts.
        const QImage picture = shown->grab().toImage();
        // Samples sit two pixels above and below the bar's lower edge, at x = 2, well left of the
        // centred column. The three channel differences are summed, so 2 in each channel still
        // passes. Widget units are used as picture pixels, which holds at a device pixel ratio of
        // 1.
        const int edge = shown->titleBar()->height();
        const QColor above = picture.pixelColor(2, edge - 2);
        const QColor below = picture.pixelColor(2, edge + 2);
        EXPECT_LE(std::abs(above.red() - below.red()) + std::abs(above.green() - below.green()) +
                      std::abs(above.blue() - below.blue()),
                  6)
            << above.name().toStdString() << " over " << below.name().toStdString();
        back();
    }
}

}  // namespace
}  // namespace quil
