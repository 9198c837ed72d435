/*
 * Runs the home's state against a scripted world and checks its reactions to lifecycle changes,
 * updater reports, errors, page openings and refreshes. The fixture wires the parts, start() shows
 * the home past its first paint, and the helpers then feed events in from outside: report() speaks
 * for the native updater, operation() for the controller. Time runs on two fake clocks. The
 * controller, the native host and the measurements use h.clock, while the home and the navigator
 * use view.clock, so a test has to advance the one its subject listens to. Work tied to a paint
 * runs only in paint().
 */
#include "app/quil/ui/home/quil_home_state.h"

#include "app/core/motion/motion.h"
#include "app/features/dialogs/dialog_view.h"
#include "app/features/root/quil_home.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/data/apple_release_policy.h"
#include "app/quil/data/mac_app_updates.h"
#include "app/quil/data/published_mac_policy_backend.h"
#include "app/quil/data/release_policy_loader.h"
#include "app/quil/domain/subscription_exception.h"
#include "app/quil/domain/transport_quality_controller.h"
#include "app/quil/ui/home/instruments/subscription_pulse.h"
#include "app/quil/ui/home/layout/connection_panel.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/fake_transport_quality_source.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/release_policy_document.h"
#include "tests/support/scripted_diagnostics_backend.h"
#include "tests/support/scripted_subscription_source.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;

const QString kUpdatesChannel = QString::fromLatin1(MacAppUpdates::kChannel);
const QString kAccessChannel = QStringLiteral("local.tarsen.quilvpn/access");

// Takes the document by value, so it lives in the coroutine's own frame and not in the caller's.
QCoro::Task<Json> readyDocument(Json document) {
    co_return document;
}

QCoro::Task<AppInfoEntity> installedApp() {
    co_return AppInfoEntity{.version = QStringLiteral("1.4.2"), .buildNumber = QStringLiteral("57")};
}

// The home over real parts: the controller over a scripted gateway and subscription source, the
// transport measurements over a scripted source, the native updater bridge over a scripted native
// side, a scripted support client, the lifecycle and the platform's settings set by hand, every
// timer on a fake clock. The home sits in a shown window's root navigator.
class QuilHomeStateTest : public ::testing::Test {
protected:
    // The host's answers are scripted before makeUpdates() builds the updater, so a call made
    // early already finds one. The two policy calls answer null, while configure and check answer
    // true. The subscription source gets the harness's clock here because the harness itself is
    // constructed with the source and so comes later.
    QuilHomeStateTest() {
        source->clock = &h.clock;
        source->snapshot = h.snapshot;
        h.seed();
        host.answer(kAccessChannel, QStringLiteral("loadUpdatePolicy"), Json());
        host.answer(kAccessChannel, QStringLiteral("saveUpdatePolicy"), Json());
        host.answer(kUpdatesChannel, QStringLiteral("configure"), true);
        host.answer(kUpdatesChannel, QStringLiteral("check"), true);
        updates = makeUpdates();
        window.resize(800, 600);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigator);
    }

    ~QuilHomeStateTest() override {
        // The navigator goes first and takes the home with it. The home listens to the quality
        // controller and the main controller, so those are disposed only once nothing on screen
        // uses them.
        delete window.layout();
        delete navigator;
        if (quality) {
            quality->dispose();
        }
        h.controller->dispose();
    }

    // Each call builds a complete new updater over the same host and clock, so a test can swap
    // updaters without losing the scripted answers.
    std::shared_ptr<MacAppUpdates> makeUpdates() {
        auto releasePolicy = std::make_shared<AppleReleasePolicy>(
            MethodChannel(kAccessChannel, host, h.clock), [](QString) {
                return readyDocument(test::releasePolicyDocument("1.5.0", 50));
            });
        auto backend = std::make_unique<PublishedMacPolicyBackend>(installedApp, std::move(releasePolicy),
                                                                   ReleasePolicyLoader::endpoint());
        auto checker = std::make_unique<IosUpdateController>(std::move(backend), h.clock);
        return std::make_shared<MacAppUpdates>(MacAppUpdates::defaultFeedLink(), std::move(checker),
                                               MethodChannel(kUpdatesChannel, host, h.clock));
    }

    QuilHomeInputs inputs() {
        QuilHomeInputs given;
        given.controller = h.controller;
        given.quality = quality;
        given.desktopUpdates = updates;
        // The lambda keeps its own pointer to the updater these inputs were made with. If a test
        // later replaces the fixture's updater, old inputs go on checking the old one, and only a
        // fresh inputs() call reaches the new one.
        given.checkDesktopUpdate = [this, updates = updates](bool manual) -> QCoro::Task<bool> {
            checks.push_back(manual);
            return updates->check(manual ? UpdateCheckKind::manual : UpdateCheckKind::automatic);
        };
        given.appVersion = QStringLiteral("1.4.2+57");
        return given;
    }

    QuilHomeServices services() {
        QuilHomeServices given;
        given.environment = view.environment;
        given.clock = &view.clock;
        given.scheduler = &view.clock;
        given.lifecycle = view.lifecycle;
        given.createBackend = [this]() {
            ++backendsMade;
            return backend;
        };
        // The future is already complete, so the preferences open without a wait and the home's
        // reading of them needs no scripting.
        given.preferences = [this]() {
            Completer<std::shared_ptr<KeyValueStore>> opened;
            opened.complete(preferences);
            return opened.future();
        };
        given.dismissModes = [this]() -> QCoro::Task<void> {
            // Counted before the failure, so tests can tell that the picker was asked to close.
            // The body has no co_return or co_await and is therefore no coroutine: the exception
            // leaves at the call itself and not through a task. The home has to bear that as well.
            ++dismissals;
            throw StateError(QStringLiteral("no mode picker on this host"));
        };
        given.updatePage = [this](std::shared_ptr<DesktopAppUpdates> shown) -> QWidget* {
            // Checks each time a page is made that the home passes its current updater on, also
            // after the updater has been swapped.
            EXPECT_EQ(shown, updates);
            ++updatePagesMade;
            return new QLabel(QStringLiteral("update page"));
        };
        return given;
    }

    // Makes the home and shows it in the window, past its first paint.
    QuilHomeState& start(std::optional<QuilHomeInputs> given = std::nullopt) {
        // Everything the home needs comes in through these two bundles. The window is shown after
        // setHome(), so the first paint already includes the home.
        home = new QuilHome(given ? *given : inputs(), services());
        navigator->setHome(home);
        window.show();
        paint();
        return *home->state();
    }

    // Lets the window paint once and the steps waiting for that paint run.
    void paint() {
        bool painted = false;
        // The callback sets a local by reference, so the wait below has to end before this
        // function returns. Draining afterwards runs the tasks which that paint released.
        RootNavigator::afterNextPaint(home, [&painted]() { painted = true; });
        test::waitUntil([&]() { return painted; });
        FakeClock::drain();
    }

    void report(Json status) {
        // Goes in the opposite direction to the scripted answers: the host calls the app on the
        // updater's channel, as the native side does when its phase changes.
        test::runTask(host.callApp(kUpdatesChannel, QStringLiteral("status"), std::move(status)));
    }

    // Runs `body` through the controller's gate, where its failure becomes the shown message.
    void operation(std::optional<QString> failure) {
        // The message is optional: with one, the body throws and the controller is left with an
        // error; without one, it succeeds.
        test::settle(test::QuilControllerTestAccess::exclusive(
            *h.controller,
            [failure]() -> QCoro::Task<void> {
                if (failure) {
                    throw SubscriptionException(*failure);
                }
                co_return;
            },
            QStringLiteral("refresh"), false));
    }

    std::optional<HomeErrorEntry> live(const QString& source) const {
        // Resolved and superseded entries stay in the centre, so finding the source is not enough.
        // The result is nullopt when its entries are all over.
        for (const auto& entry : home->state()->errorCenter().entries()) {
            if (entry.source == source && entry.isLive()) {
                return entry;
            }
        }
        return std::nullopt;
    }

    // A pulse over a content holding a laid-out refresh button, handed to the home.
    void layOutInstruments() {
        auto* content = new QWidget();
        auto* refresh = new QPushButton(QStringLiteral("refresh"), content);
        refresh->setGeometry(700, 20, 40, 40);
        auto* pulse = new SubscriptionPulse(view.environment, content, home);
        pulse->setGeometry(0, 0, 800, 560);
        pulse->show();
        // The home finds its instruments through elements(). Handing them over by hand stands in
        // for a full layout and gives the refresh wave a pulse to play on and a button to start
        // from.
        home->state()->elements().pulse = pulse;
        home->state()->elements().refreshButton = refresh;
        paint();
    }

public:
    test::ViewTestEnvironment view;
    std::shared_ptr<test::ScriptedSubscriptionSource> source = std::make_shared<test::ScriptedSubscriptionSource>();
    // Declared after source, because members are built in declaration order and the harness takes
    // the source. The host, the quality controller and the updater follow for the same reason, as
    // each needs h.clock.
    test::QuilControllerHarness h{{.subscriptionSource = source}};
    test::FakeNativeHost host{h.clock};
    std::shared_ptr<test::FakeTransportQualitySource> measurements = std::make_shared<test::FakeTransportQualitySource>();
    std::shared_ptr<TransportQualityController> quality =
        std::make_shared<TransportQualityController>(measurements, h.clock, h.clock);
    std::shared_ptr<MacAppUpdates> updates;
    std::shared_ptr<test::ScriptedDiagnosticsBackend> backend = std::make_shared<test::ScriptedDiagnosticsBackend>();
    // An earlier version's record of the offers it showed.
    std::shared_ptr<test::InMemoryKeyValueStore> preferences = std::make_shared<test::InMemoryKeyValueStore>(
        QMap<QString, PreferenceValue>{{QString::fromLatin1(QuilHomeState::kLegacyUpdateNotices),
                                        PreferenceValue(QStringList{"1.3.0"})}});
    QWidget window;
    // Made without a parent; the constructor's layout moves it into the window. It runs on the
    // view's clock, like the home.
    RootNavigator* navigator = new RootNavigator(nullptr, &view.clock);
    QuilHome* home = nullptr;
    std::vector<bool> checks;
    int backendsMade = 0;
    int dismissals = 0;
    int updatePagesMade = 0;
};

TEST_F(QuilHomeStateTest, CreationStartsItsWorkAndOnlyAReturnFromHiddenRunsTheChecks) {
    QuilHomeState& state = start();
    EXPECT_EQ(checks, std::vector<bool>{false}) << "one automatic check after the first paint";
    EXPECT_EQ(backendsMade, 1) << "without diagnostics the home makes its own client";
    EXPECT_EQ(backend->historySyncs, 1);
    // The home removes the record an earlier version left once it has started.
    EXPECT_FALSE(preferences->get(QString::fromLatin1(QuilHomeState::kLegacyUpdateNotices)).has_value());
    EXPECT_EQ(home->versionText(), QStringLiteral("Версия: 1.4.2"));

    // The owned subscription is out of date, so a stale-only refresh fetches it.
    h.clock.advance(25h);
    const int fetchesBefore = source->fetches;
    struct Step {
        AppLifecycleState state;
        bool checksRun;
        bool visible;
    };
    // In order: a loss of focus and its return run nothing, hidden and paused run nothing, and the
    // first resume after them runs all three checks once. The last two steps lose and regain focus
    // again and run nothing, so what counts is having been hidden and not the resume itself.
    const Step steps[] = {
        {AppLifecycleState::inactive, false, true}, {AppLifecycleState::resumed, false, true},
        {AppLifecycleState::hidden, false, false},  {AppLifecycleState::paused, false, false},
        {AppLifecycleState::resumed, true, true},   {AppLifecycleState::inactive, false, true},
        {AppLifecycleState::resumed, false, true},
    };
    int expectedChecks = 1;
    int expectedFetches = fetchesBefore;
    int expectedSyncs = 1;
    for (const auto& step : steps) {
        view.setLifecycle(step.state);
        FakeClock::drain();
        const QString at = appLifecycleStateName(step.state);
        expectedChecks += step.checksRun ? 1 : 0;
        expectedFetches += step.checksRun ? 1 : 0;
        expectedSyncs += step.checksRun ? 1 : 0;
        EXPECT_EQ(static_cast<int>(checks.size()), expectedChecks) << at.toStdString();
        EXPECT_EQ(source->fetches, expectedFetches) << at.toStdString();
        EXPECT_EQ(backend->historySyncs, expectedSyncs) << at.toStdString();
        EXPECT_EQ(state.visible(), step.visible) << at.toStdString();
        EXPECT_EQ(state.resumed(), step.state == AppLifecycleState::resumed) << at.toStdString();
    }
    EXPECT_EQ(checks.back(), false);
    // The two steps are hidden and paused, so paused cancels again although the home is already
    // out of sight.
    EXPECT_EQ(backend->cancels, 2) << "each step out of the visible states ends a speed check";
    EXPECT_EQ(dismissals, 2) << "and closes the native mode picker, whose failure is ignored";
}

TEST_F(QuilHomeStateTest, InactiveKeepsMeasuringButStopsTheOrbitAndTheTickWhileHiddenStopsBoth) {
    h.connect();
    QuilHomeState& state = start();
    ASSERT_TRUE(state.motionAllowed());
    EXPECT_TRUE(state.orbit().isCycling());
    const int tick = state.tick();
    // The session timer is on the view's clock; advancing the controller's clock would leave the
    // tick still.
    view.clock.advance(3s);
    EXPECT_EQ(state.tick(), tick + 3) << "the session timer ticks each second while connected";

    (void)quality->refresh(h.controller->selected());
    ASSERT_TRUE(quality->measuring());

    view.setLifecycle(AppLifecycleState::inactive);
    EXPECT_FALSE(state.orbit().isCycling());
    // The phase is compared exactly further down. That works because a stopped orbit isn't
    // computed again.
    const double frozen = state.orbitPhase();
    const int restingTick = state.tick();
    view.clock.advance(5s);
    EXPECT_EQ(state.tick(), restingTick);
    EXPECT_EQ(state.orbitPhase(), frozen) << "the orbit keeps its place";
    EXPECT_TRUE(quality->measuring()) << "an unfocused window goes on measuring";
    EXPECT_EQ(backend->cancels, 0);

    view.setLifecycle(AppLifecycleState::hidden);
    FakeClock::drain();
    EXPECT_FALSE(quality->measuring());
    EXPECT_EQ(backend->cancels, 1);

    view.setLifecycle(AppLifecycleState::resumed);
    FakeClock::drain();
    EXPECT_TRUE(state.orbit().isCycling()) << "and goes on from where it stood";
    EXPECT_EQ(backend->cancels, 1);
    // Resuming brings the motion back but no measurement: the speed check was never started here,
    // and the idle measurement stays at the single one that was cancelled.
    EXPECT_EQ(backend->measures, 0) << "a cancelled speed check is not started again";
    EXPECT_EQ(measurements->measurements().size(), 1u) << "nor the idle measurement";

    view.setAnimationsDisabled(true);
    EXPECT_FALSE(state.orbit().isCycling()) << "the platform asks for no animations";
}

TEST_F(QuilHomeStateTest, AHomeMadeWhileTheWindowIsHiddenRestsUntilItIsShown) {
    h.connect();
    // Set before the home is made, so its first state is hidden and it gets no change to react to.
    // The window itself is still shown and painted, since the lifecycle is set by hand and doesn't
    // follow the window.
    view.setLifecycle(AppLifecycleState::hidden);
    QuilHomeState& state = start();
    EXPECT_FALSE(state.idleForeground()) << "a silent start draws nothing";
    EXPECT_FALSE(state.motionAllowed());
    EXPECT_FALSE(state.orbit().isCycling());
    const int tick = state.tick();
    view.clock.advance(3s);
    EXPECT_EQ(state.tick(), tick);

    view.setLifecycle(AppLifecycleState::resumed);
    FakeClock::drain();
    EXPECT_TRUE(state.motionAllowed());
    EXPECT_TRUE(state.orbit().isCycling());
}

TEST_F(QuilHomeStateTest, TheRefreshTimerActsOnlyWhileResumed) {
    // Fifteen minutes pass without drawing a frame of the home's instruments.
    view.setAnimationsDisabled(true);
    start();
    // Syncs made at the start are taken as the base, so only later ones count.
    const int syncs = backend->historySyncs;
    view.setLifecycle(AppLifecycleState::inactive);
    view.clock.advance(300s);
    view.setLifecycle(AppLifecycleState::hidden);
    view.clock.advance(300s);
    EXPECT_EQ(backend->historySyncs, syncs) << "inactive or hidden, the timer rests";
    view.setLifecycle(AppLifecycleState::resumed);
    EXPECT_EQ(backend->historySyncs, syncs + 1) << "the return comes from the lifecycle";
    view.clock.advance(300s);
    // Two more in total: one from the return and one from the 300 seconds spent resumed. The 600
    // seconds spent inactive and hidden are not made up for.
    EXPECT_EQ(backend->historySyncs, syncs + 2);
}

TEST_F(QuilHomeStateTest, TheControllersMessageIsMirroredIntoTheCentre) {
    start();
    const QString source = QString::fromLatin1(QuilHomeState::kConnectionSource);
    struct Row {
        TunnelState state;
        std::optional<QString> failure;
        std::optional<QString> live;
        int entries;
    };
    // The count is of all entries ever raised, live or not. Repeating a message adds nothing, a
    // changed message adds a new entry, and an empty or absent one only ends the live entry. So
    // the counts run 1, 1, 2, 2, 3, 3.
    const Row rows[] = {
        {TunnelState::failed, QStringLiteral("Служба остановлена."), QStringLiteral("Служба остановлена."), 1},
        {TunnelState::failed, QStringLiteral("Служба остановлена."), QStringLiteral("Служба остановлена."), 1},
        {TunnelState::failed, QStringLiteral("Служба не отвечает."), QStringLiteral("Служба не отвечает."), 2},
        {TunnelState::failed, QString(), std::nullopt, 2},
        {TunnelState::failed, QStringLiteral("Служба упала."), QStringLiteral("Служба упала."), 3},
        {TunnelState::disconnected, std::nullopt, std::nullopt, 3},
    };
    for (const auto& row : rows) {
        h.controller->coreState(row.state, row.failure);
        const auto entry = live(source);
        EXPECT_EQ(entry ? std::optional<QString>(entry->message) : std::nullopt, row.live)
            << row.failure.value_or("(none)").toStdString();
        if (entry) {
            EXPECT_EQ(entry->title, QuilHomeState::kConnectionTitle);
        }
        EXPECT_EQ(home->state()->errorCenter().entries().size(), static_cast<std::size_t>(row.entries));
    }
    // The newest entry comes first, so index 2 is the first message, index 1 the second and index
    // 0 the last. Only the first was pushed out by another message; the other two were ended with
    // nothing in their place.
    const auto entries = home->state()->errorCenter().entries();
    EXPECT_TRUE(entries[2].superseded) << "a changed message replaced the first";
    EXPECT_FALSE(entries[1].superseded) << "an empty message resolves";
    EXPECT_FALSE(entries[0].superseded) << "and so does none";

    // The gate's sentences reach it the same way.
    operation(QStringLiteral("Не удалось сохранить настройку."));
    EXPECT_EQ(live(source)->message, QStringLiteral("Не удалось сохранить настройку."));
}

TEST_F(QuilHomeStateTest, CentreChangesWithinOneFrameRebuildOnce) {
    QuilHomeState& state = start();
    int rebuilds = 0;
    QObject::connect(&state, &QuilHomeState::rebuild, &state, [&rebuilds]() { ++rebuilds; });
    // Two raised entries and one resolved make three changes, and all of them fall before the next
    // paint.
    state.errorCenter().update(QStringLiteral("connection"), QStringLiteral("A"), QStringLiteral("a"));
    state.errorCenter().update(QStringLiteral("desktop-update"), QStringLiteral("B"), QStringLiteral("b"));
    state.errorCenter().resolve(QStringLiteral("connection"));
    EXPECT_EQ(rebuilds, 0) << "the rebuild waits for the frame";
    paint();
    EXPECT_EQ(rebuilds, 1);
    state.errorCenter().update(QStringLiteral("connection"), QStringLiteral("C"), QStringLiteral("c"));
    paint();
    EXPECT_EQ(rebuilds, 2) << "a change in a later frame rebuilds again";
}

TEST_F(QuilHomeStateTest, TheUpdatersErrorRaisesItsEntryAndNewUpdatesMoveTheListener) {
    QuilHomeState& state = start();
    const QString source = QString::fromLatin1(QuilHomeState::kDesktopUpdateSource);
    report({{"phase", "error"}, {"failureCode", "offline"}});
    auto entry = live(source);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->title, QStringLiteral("Обновление приложения"));
    // The native side sends a failure code and the message is looked up from it, so the test
    // compares with the same lookup and not with a fixed sentence.
    EXPECT_EQ(entry->message, updateFailureMessage(UpdateFailureCode::offline));
    EXPECT_EQ(state.updateStatus(), QStringLiteral("Повторить обновление"));
    report({{"phase", "idle"}});
    EXPECT_FALSE(live(source));

    // The root hands a new updater: the old one is no longer heard.
    auto old = updates;
    // Replaced before inputs() is called, because that reads the fixture's current updater.
    updates = makeUpdates();
    home->setInputs(inputs());
    EXPECT_EQ(state.inputs().desktopUpdates, updates);
    EXPECT_EQ(state.inputs().controller, h.controller);
    EXPECT_FALSE(old->hasListeners());
    // A different code from the first report, so the message can only come from the new updater
    // and not from an entry left over.
    report({{"phase", "error"}, {"failureCode", "tls"}});
    ASSERT_TRUE(live(source));
    EXPECT_EQ(live(source)->message, updateFailureMessage(UpdateFailureCode::tls));
}

TEST_F(QuilHomeStateTest, TheUpdateCaptionFollowsTheUpdater) {
    QuilHomeState& state = start();
    // The rows run in order on one updater, so each also checks that nothing of the previous
    // status stays. The stage outranks the phase: a download in the checking stage reads as a
    // check. Progress is rounded, not cut: 0.426 is 42.6 percent and shows as 43.
    const struct {
        Json status;
        std::optional<QString> caption;
    } rows[] = {
        {{{"phase", "preparing"}, {"stage", "checking"}}, QStringLiteral("Проверка…")},
        {{{"phase", "idle"}}, std::nullopt},
        {{{"phase", "available"}, {"version", "1.6.0"}}, QStringLiteral("Обновить приложение")},
        {{{"phase", "downloading"}, {"stage", "checking"}}, QStringLiteral("Проверка…")},
        {{{"phase", "downloading"}, {"stage", "retrying"}}, QStringLiteral("Повтор загрузки…")},
        {{{"phase", "downloading"}}, QStringLiteral("Загрузка…")},
        {{{"phase", "downloading"}, {"progress", 0.426}}, QStringLiteral("Загрузка · 43%")},
        {{{"phase", "preparing"}, {"stage", "verifying"}}, QStringLiteral("Проверка файла…")},
        {{{"phase", "preparing"}}, QStringLiteral("Подготовка…")},
        {{{"phase", "ready"}}, QStringLiteral("Установить")},
        {{{"phase", "installing"}}, QStringLiteral("Установка…")},
    };
    for (const auto& row : rows) {
        report(row.status);
        EXPECT_EQ(state.updateStatus(), row.caption) << row.status.dump();
        auto* button = home->findChild<QPushButton*>(QStringLiteral("background-update-status"));
        ASSERT_NE(button, nullptr);
        // isHidden() tells whether the button itself was hidden, whatever its parents' state,
        // which fits a caption that comes and goes inside a slot that stays.
        EXPECT_EQ(button->isHidden(), !row.caption) << row.status.dump();
        EXPECT_EQ(home->findChild<QWidget*>(QStringLiteral("home-update-slot"))->height(),
                  homeUpdateSlotHeight(home->font(), 1.0))
            << "the slot keeps its height";
    }
    // The last row named no stage, so the stage of an earlier one must not have been kept.
    EXPECT_EQ(updates->stage(), std::nullopt);
    EXPECT_EQ(homeUpdateStatus(nullptr), std::nullopt);
}

TEST(HomeUpdateCaptionTest, ACheckBeforeAnyVersionLeavesTheSlotEmpty) {
    // An updater that knows no version at all: no published release either.
    class Checking final : public DesktopAppUpdates {
    public:
        DesktopUpdatePhase phase() const override { return DesktopUpdatePhase::preparing; }
        std::optional<UpdateTransferStage> stage() const override { return UpdateTransferStage::checking; }
        std::optional<UpdateFailureCode> failureCode() const override { return std::nullopt; }
        std::optional<double> progress() const override { return std::nullopt; }
        std::optional<QString> version() const override { return known; }
        QString notes() const override { return {}; }
        std::optional<std::int64_t> bytes() const override { return std::nullopt; }
        bool requiresUpdate() const override { return false; }
        bool usesAppPage() const override { return true; }
        std::optional<IosPublishedRelease> publishedRelease() const override { return std::nullopt; }
        QCoro::Task<bool> check(UpdateCheckKind) override { co_return true; }
        QCoro::Task<bool> performAction() override { co_return true; }
        QCoro::Task<bool> cancelDownload() override { co_return true; }
        QCoro::Task<bool> show() override { co_return true; }
        std::optional<QString> known;
    } checking;
    // The same checking stage gives no caption while the version is unknown and gives one as soon
    // as it is known, so the version alone decides here.
    EXPECT_EQ(homeUpdateStatus(&checking), std::nullopt);
    checking.known = QStringLiteral("1.6.0");
    EXPECT_EQ(homeUpdateStatus(&checking), QStringLiteral("Проверка…"));
}

TEST_F(QuilHomeStateTest, AnAvailableVersionIsOfferedOnceToTheIdleHomeOnTop) {
    QuilHomeState& state = start();
    report({{"phase", "available"}, {"version", "1.6.0"}});
    paint();
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/update"}));
    EXPECT_TRUE(state.updatePageOpen());
    EXPECT_FALSE(state.idleForeground());

    // While the page is up, a second offer or a press does nothing.
    report({{"phase", "available"}, {"version", "1.6.1"}});
    paint();
    // Spawned and not awaited, as a button press would be. The routes show that it pushed no
    // second page.
    spawn(state.showNativeUpdatePage());
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/update"}));

    navigator->pop();
    FakeClock::drain();
    paint();
    // 1.6.1 came while the page was up and was never offered; it is now.
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/update"}));
    navigator->pop();
    FakeClock::drain();
    paint();
    EXPECT_EQ(navigator->routeNames(), QStringList{"/"}) << "each version once per run";
    EXPECT_EQ(state.offeredUpdateVersions(), (QSet<QString>{"1.6.0", "1.6.1"}));

    // The slot's button still opens it.
    home->findChild<QPushButton*>(QStringLiteral("background-update-status"))->click();
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/update"}));
    navigator->pop();
    FakeClock::drain();
    // One page for 1.6.0, one for 1.6.1 and one for the button. The offer and the press refused in
    // between made none.
    EXPECT_EQ(updatePagesMade, 3);
}

TEST_F(QuilHomeStateTest, AHomeKeptOutOfSightIsOfferedNoUpdate) {
    start();
    // As the access gate does while access is not usable: the home is the navigator's, but hidden.
    home->hide();
    report({{"phase", "available"}, {"version", "1.6.0"}});
    paint();
    FakeClock::drain();
    EXPECT_EQ(navigator->routeNames(), QStringList{"/"});

    // In sight, the updater's next word offers it.
    home->show();
    // The same version again: an offer that was held back must not have been noted as made, or
    // this report would be ignored.
    report({{"phase", "available"}, {"version", "1.6.0"}});
    paint();
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/update"}));
}

TEST_F(QuilHomeStateTest, NoOfferReachesAHomeThatIsCoveredBusyOrRefreshing) {
    QuilHomeState& state = start();
    // A page of others over the home: the home is not current.
    auto* other = new QLabel(QStringLiteral("other"));
    // Pushed straight on the navigator, so the home's page flag stays clear and only its place
    // under another route can stop the offer.
    navigator->push(other, {QStringLiteral("/other")});
    report({{"phase", "available"}, {"version", "1.6.0"}});
    paint();
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/other"}));
    navigator->pop();
    FakeClock::drain();

    // A page of the home's own (the settings) holds the offer until it closes.
    Completer<void> settingsClosed;
    // The future is a capture, so it lives in the closure and not in the coroutine's frame; the
    // closure has to outlive the suspended task. This stands for a settings page that closes when
    // the test says so, without any route being pushed.
    std::function<QCoro::Task<void>()> settings = [closed = settingsClosed.future()]() -> QCoro::Task<void> {
        co_await closed;
    };
    auto opened = test::startTask(state.open(HomeOverlay::page, settings));
    report({{"phase", "available"}, {"version", "1.6.0"}});
    paint();
    // The route list still shows the home alone, so it is the flag that holds the offer back and
    // not a page on the navigator.
    EXPECT_EQ(navigator->routeNames(), QStringList{"/"});
    settingsClosed.complete();
    test::waitReady(opened);
    EXPECT_FALSE(state.pageOpen());
    paint();
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/update"})) << "offered once the page has gone";
}

TEST_F(QuilHomeStateTest, TheOpenerClearsItsFlagWhenPushingFailsAndPassesTheFailureOn) {
    QuilHomeState& state = start();
    const auto generation = state.motionGeneration();
    std::function<QCoro::Task<void>()> failing = []() -> QCoro::Task<void> {
        throw StateError(QStringLiteral("no room for the page"));
        // Never reached, but it makes the lambda a coroutine. The exception is therefore kept in
        // the task and comes out when open() awaits it, not when the lambda is called.
        co_return;
    };
    EXPECT_THROW(test::runTask(state.open(HomeOverlay::page, failing)), StateError);
    // A flag left standing after the failure would block every later page, since the openers
    // refuse while it is set.
    EXPECT_FALSE(state.pageOpen());
    EXPECT_TRUE(state.idleForeground());
    EXPECT_GT(state.motionGeneration(), generation) << "opening stopped the motion";

    // The error dialog is not shown over a page.
    Completer<void> closed;
    std::function<QCoro::Task<void>()> page = [done = closed.future()]() -> QCoro::Task<void> { co_await done; };
    auto open = test::startTask(state.open(HomeOverlay::page, page));
    // runTask() waits for the end, so this also shows that a refused dialog returns at once and
    // doesn't queue up behind the page.
    test::runTask(state.showErrors());
    EXPECT_TRUE(navigator->dialogs().empty());
    closed.complete();
    test::waitReady(open);
}

TEST_F(QuilHomeStateTest, TheErrorDialogHoldsItsFlagAndMarksWhatItShowed) {
    QuilHomeState& state = start();
    // Gives the centre a live entry, so that the dialog has something to show and mark as seen.
    operation(QStringLiteral("Не удалось запустить VPN."));
    // The task ends only when the dialog closes, so it is started and kept; running it to its end
    // here would never return.
    auto shown = test::startTask(state.showErrors());
    ASSERT_EQ(navigator->dialogs().size(), 1u);
    EXPECT_TRUE(state.errorDialogOpen());
    spawn(state.showErrors());
    EXPECT_EQ(navigator->dialogs().size(), 1u) << "one dialog at a time";
    navigator->dialogs().front()->finish();
    test::waitReady(shown);
    EXPECT_FALSE(state.errorDialogOpen());
    EXPECT_TRUE(state.errorCenter().entries().front().seen);
}

TEST_F(QuilHomeStateTest, ABackRequestAtTheHomeClosesTheNativePicker) {
    start();
    // Read after the start, so that only what the back request adds is counted. The picker's
    // closing fails in this fixture, and the count shows that it was tried all the same.
    const int before = dismissals;
    navigator->handleBack();
    FakeClock::drain();
    EXPECT_EQ(dismissals, before + 1);
}

TEST_F(QuilHomeStateTest, DisposalEndsTheTimersAndTheClientsOfEitherKind) {
    struct Row {
        bool given;
    };
    // In the first row the home makes its client through the service and in the second it is given
    // one. The same duties hold for both: one disposal, and no history sync afterwards. The local
    // pointer keeps the client alive so that its counts can be read after the home is gone.
    for (const Row row : {Row{false}, Row{true}}) {
        auto client = std::make_shared<test::ScriptedDiagnosticsBackend>();
        QuilHomeInputs given = inputs();
        if (row.given) {
            given.diagnostics = client;
        } else {
            backend = client;
        }
        const int made = backendsMade;
        start(given);
        // A client that was given has to be used as it is, so the factory's count stays where it
        // was.
        EXPECT_EQ(backendsMade, made + (row.given ? 0 : 1));
        const int dismissed = dismissals;
        const std::size_t timers = view.clock.pendingTimers();
        const QPointer<QuilHome> gone = home;
        navigator->setHome(new QWidget());
        // A replaced home is deleted through a posted event, which a plain drain may leave
        // waiting. Sending the deferred deletions makes the home go now, and the guarded pointer
        // confirms it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(gone.isNull());
        home = nullptr;
        FakeClock::drain();
        EXPECT_EQ(client->disposals, 1) << row.given;
        EXPECT_EQ(dismissals, dismissed + 1);
        EXPECT_LT(view.clock.pendingTimers(), timers);
        view.clock.advance(300s);
        // The single sync is the one made at the start, and 300 seconds are enough for the refresh
        // timer to fire if it were still there.
        EXPECT_EQ(client->historySyncs, 1) << "no timer outlives the home";
    }
}

// The refresh button's action.
class HomeRefreshTest : public QuilHomeStateTest {
protected:
    // Presses refresh with the subscription fetch held, runs `meanwhile`, lets the fetch go and
    // waits for the refresh to end (a wave, once started, runs to its end).
    void refreshWith(const std::function<void()>& meanwhile) {
        // With the fetch held the refresh is stopped at a known point, so `meanwhile` runs after
        // its first steps and before everything that follows the fetch.
        source->hold = true;
        auto refreshing = test::startTask(home->state()->refreshSubscription());
        FakeClock::drain();
        EXPECT_TRUE(home->state()->refreshing());
        meanwhile();
        source->release();
        test::waitUntil([&]() {
            // Both clocks move together: the controller's part waits on the first and the home
            // with its wave on the second. Small steps let the wave pass through its frames, so a
            // watcher sees it running.
            h.clock.advance(10ms);
            view.clock.advance(10ms);
            return !home->state()->refreshing();
        });
        test::waitReady(refreshing);
    }
};

TEST_F(HomeRefreshTest, TheWavePlaysOnlyWhenTheHomeStayedIdle) {
    struct Row {
        const char* name;
        std::function<void(HomeRefreshTest&)> meanwhile;
        bool wave;
    };
    // Both interruptions are over before the fetch ends, so the home is idle again when the wave
    // would start. A look at that moment alone would play it; the home has to notice that
    // something happened in between.
    const Row rows[] = {
        {"idle", [](HomeRefreshTest&) {}, true},
        {"a page opened and closed",
         [](HomeRefreshTest& t) {
             auto* page = new QLabel(QStringLiteral("settings"));
             std::function<QCoro::Task<void>()> show = [t = &t, page]() -> QCoro::Task<void> {
                 auto closed = t->navigator->push(page, {QStringLiteral("/settings")});
                 co_await closed;
             };
             spawn(t.home->state()->open(HomeOverlay::page, show));
             t.navigator->pop();
             FakeClock::drain();
         },
         false},
        {"hidden and shown",
         [](HomeRefreshTest& t) {
             t.view.setLifecycle(AppLifecycleState::hidden);
             t.view.setLifecycle(AppLifecycleState::resumed);
         },
         false},
    };
    start();
    layOutInstruments();
    auto* pulse = home->state()->elements().pulse.data();
    for (const auto& row : rows) {
        bool waved = false;
        // The wave has already ended when refreshWith() returns, so it is caught on the way
        // through the motion's signal. The lambda writes to a local of this pass and is
        // disconnected before the next one.
        QMetaObject::Connection watching = QObject::connect(&pulse->motion(), &Motion::changed, [&]() {
            waved = waved || pulse->running();
        });
        refreshWith([&]() { row.meanwhile(*this); });
        QObject::disconnect(watching);
        EXPECT_EQ(waved, row.wave) << row.name;
        EXPECT_FALSE(pulse->running()) << row.name;
        EXPECT_TRUE(h.controller->error() == std::nullopt) << row.name;
    }
}

TEST_F(HomeRefreshTest, AFailedUpdateCheckKeepsTheModesAndShowsTheMessageWithoutMeasurementOrWave) {
    start();
    layOutInstruments();
    // The constructor scripted this check to succeed. That answer is taken out first, and then the
    // failing one is set.
    host.forget(kUpdatesChannel, QStringLiteral("check"));
    host.answer(kUpdatesChannel, QStringLiteral("check"), false);
    const int fetches = source->fetches;
    refreshWith([] {});
    // The subscription is still fetched although the check fails: the two parts don't stop each
    // other, and the modes stay listed.
    EXPECT_EQ(source->fetches, fetches + 1);
    EXPECT_EQ(checks.back(), true) << "the refresh's check is a manual one";
    ASSERT_TRUE(h.controller->error());
    const auto entry = live(QString::fromLatin1(QuilHomeState::kConnectionSource));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->message, *h.controller->error());
    EXPECT_FALSE(h.controller->modes().empty());
    EXPECT_FALSE(quality->measuring());
    // Neither the measurement nor the wave follows a refresh that ended with a message, although
    // the instruments are laid out and could show it.
    EXPECT_TRUE(measurements->measurements().empty());
    EXPECT_FALSE(home->state()->elements().pulse->running());
}

TEST_F(HomeRefreshTest, MeasurementsAreClearedBeforeOnlyWhenNotConnectedAndMeasuredAfter) {
    for (const bool connected : {false, true}) {
        if (connected) {
            h.connect();
        }
        // Only the first pass makes a home. The connected pass reuses it, so the numbers are
        // compared with those taken at the top of the pass.
        if (!home) {
            start();
        }
        const auto generation = quality->generation();
        std::uint64_t during = 0;
        const std::size_t measured = measurements->measurements().size();
        // The generation is read while the fetch is held, so a change means the clearing came
        // before the new modes and not with the measurement afterwards. It has to move when
        // disconnected and stay when connected.
        refreshWith([&]() { during = quality->generation(); });
        EXPECT_EQ(during == generation, connected) << "cleared before: " << !connected;
        // Holds for the connected pass too: the refresh leaves the tunnel disconnected, which is
        // why an idle measurement can follow in both passes.
        EXPECT_EQ(h.controller->state(), TunnelState::disconnected) << connected;
        EXPECT_EQ(measurements->measurements().size(), measured + 1) << "an idle measurement after: " << connected;
        EXPECT_EQ(measurements->measurements().back().mode.id(), h.controller->selected()->id());
    }
}

TEST_F(HomeRefreshTest, APressDuringAModeRefreshCancelsIt) {
    QuilHomeState& state = start();
    // The refresh below fetches only a stale subscription, and without these hours on the
    // controller's clock it would have nothing to do.
    h.clock.advance(25h);
    source->hold = true;
    auto running = test::startTask(h.controller->refresh(true));
    FakeClock::drain();
    ASSERT_TRUE(h.controller->refreshingModes());
    // Runs to its end while the fetch is still held, so the press only cancels and waits for
    // nothing.
    test::runTask(state.refreshSubscription());
    EXPECT_FALSE(h.controller->refreshingModes());
    EXPECT_FALSE(state.refreshing()) << "nothing else starts";
    source->release();
    test::waitReady(running);
    // The one fetch is the cancelled refresh's own. The press started none, neither at once nor
    // after the release.
    EXPECT_EQ(source->fetches, 1);
}

}  // namespace
}  // namespace quil
