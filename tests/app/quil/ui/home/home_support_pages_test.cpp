/*
 * Checks that the home state opens the site check and the black box console only when nothing
 * stands in the way, and that its page flags follow the navigator's stack. A test starts the state
 * through the rig, triggers an open, lets the fakes run and then compares route names, flags and
 * the inputs the rig recorded. An open that pushes a page is a task whose end follows the pop, so
 * such tasks are held with startTask and expected ready only after pop and drain. Console requests
 * take another way: requestOpen on the controller is either taken up by the time rig.paint()
 * returns or stays pending.
 */
#include "app/quil/ui/home/home_support_pages.h"

#include "app/quil/domain/black_box_controller.h"
#include "app/quil/ui/black_box_page.h"
#include "tests/support/fake_black_box_backend.h"
#include "tests/support/fake_black_box_push.h"
#include "tests/support/fake_black_box_store.h"
#include "tests/support/home_state_rig.h"
#include "tests/support/problem_report_samples.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTextDocument>

namespace quil {
namespace {

using BackendOp = test::FakeBlackBoxBackend::Op;

// Used both to activate the device and as the installed build the controller is told, so the two
// agree. It differs on purpose from the 1.4.2+57 that the site check receives from the rig.
const QString kBuild = QStringLiteral("1.4.0+88");
const QString kConsoleRoute = QStringLiteral("/settings/black-box");

QCoro::Task<QString> installedBuild() {
    co_return kBuild;
}

// Holds a page pushed on the home's navigator until it is popped.
QCoro::Task<void> pushAndWait(RootNavigator* navigator, const QString& route) {
    // A QCoro task starts running at the call, so route is read here while the caller's temporary
    // string is still alive. Nothing after the co_await may use it.
    auto closed = navigator->push(new QLabel(route), {route});
    (void)co_await closed;
}

// The home's openers of the site check and the support-report console, over the home's state
// with a real console controller whose service, native store and notifications are fakes (the
// device activated), and stand-in pages that record what they were given.
class HomeSupportPagesTest : public ::testing::Test {
protected:
    HomeSupportPagesTest() {
        // The last test taps a report with this same id, so the two strings have to change
        // together.
        backend->reports = {test::fakeReport(QStringLiteral("f:000000000001"))};
        // The activation result goes into the store before makeConsole runs, because initialize()
        // is awaited there and has to find the device already activated.
        store->stored = test::runTask(backend->activate(kBuild, backend->code));
        rig.blackBox = makeConsole();
    }

    ~HomeSupportPagesTest() override {
        // Steps still held by the fakes are let go and drained in the destructor body, while the
        // members are alive. Suspended work would otherwise outlast the objects it uses.
        backend->steps.releaseAll();
        store->steps.releaseAll();
        push->steps.releaseAll();
        test::FakeClock::drain();
    }

    std::shared_ptr<BlackBoxController> makeConsole() {
        auto console = std::make_shared<BlackBoxController>(backend, [] { return installedBuild(); }, store, push);
        test::waitReady(console->initialize());
        return console;
    }

    QStringList routes() const { return rig.navigator->routeNames(); }

    test::HomeStateRig rig;
    // Not the same as rig.backend: this one serves the console, while rig.backend takes the
    // reports sent from the home and the site check.
    std::shared_ptr<test::FakeBlackBoxBackend> backend = std::make_shared<test::FakeBlackBoxBackend>();
    std::shared_ptr<test::FakeBlackBoxStore> store = std::make_shared<test::FakeBlackBoxStore>();
    std::shared_ptr<test::FakeBlackBoxPush> push = std::make_shared<test::FakeBlackBoxPush>();
};

TEST_F(HomeSupportPagesTest, TheSiteCheckGetsTheContextTheReportSenderTheVersionAndTheController) {
    QuilHomeState& state = rig.start();
    // The task is kept because it ends only with the page; it is looked at again after the pop at
    // the end of the test.
    const auto opened = test::startTask(state.openSiteDiagnostic());
    test::FakeClock::drain();
    ASSERT_EQ(routes(), (QStringList{"/", "/site-diagnostic"}));
    EXPECT_FALSE(state.pageOpen()) << "the site check leaves the page flag to the page under it";
    ASSERT_EQ(rig.siteInputs.size(), 1u);
    SiteDiagnosticsPage::Inputs& given = rig.siteInputs[0];
    EXPECT_EQ(given.appVersion, QStringLiteral("1.4.2+57"));
    EXPECT_EQ(given.controller, std::static_pointer_cast<ChangeNotifier>(rig.h.controller));
    const MeasurementContext context = given.captureContext();
    EXPECT_EQ(context.mode, QuilHomeState::reportMode(rig.h.controller->selected()));
    EXPECT_FALSE(context.vpnConnected);
    EXPECT_EQ(context.routeKey, QStringLiteral("disconnected:"));

    // A report from the site check carries the record and the label of its mode.
    struct Case {
        const char* mode;
        const char* label;
    };
    // The last two rows share a label: a mode outside the known list, such as tokyo, falls back to
    // the text for unknown. Labels are read as UTF-8 because some are Cyrillic.
    const Case cases[] = {
        {"smart", "Smart Adaptive"}, {"dynamic", "Dynamic"},   {"frankfurt", "Frankfurt"}, {"new_york", "New York"},
        {"direct", "Напрямую"},      {"unknown", "Не выбран"}, {"tokyo", "Не выбран"},
    };
    const SiteDiagnosticRecord sample = test::sampleSiteRecord();
    for (const auto& c : cases) {
        // Only the record's mode changes from case to case. The label has to follow the record,
        // while context.selectedMode below keeps following the controller's selection.
        const SiteDiagnosticRecord record(sample.result(), QString::fromLatin1(c.mode), true, false,
                                          QStringLiteral("1.4.2+57"));
        // The send stays in flight until confirm(), so the report is inspected in between.
        // Awaiting it before the next case keeps one send from overlapping another.
        const auto sent = test::startTask(given.onSendReport(record, QStringLiteral("Не открывается")));
        test::FakeClock::drain();
        ASSERT_TRUE(rig.backend->reporting()) << c.mode;
        const auto& report = rig.backend->reports.back();
        EXPECT_EQ(report.modeLabel, QString::fromUtf8(c.label)) << c.mode;
        EXPECT_EQ(report.description, QStringLiteral("Не открывается"));
        EXPECT_EQ(report.context.siteDiagnostic, record) << c.mode;
        EXPECT_EQ(report.context.selectedMode, QuilHomeState::reportMode(rig.h.controller->selected()));
        rig.backend->confirm();
        test::waitReady(sent);
    }
    // Its failures reach the site check unchanged.
    const auto refused = test::startTask(given.onSendReport(sample, QStringLiteral("abc")));
    test::FakeClock::drain();
    // The refusal is stored in the task and rethrown by waitReady, so the catch below sees the
    // exception exactly as the site check's own sender would.
    rig.backend->refuse(ErrorPtr::make(DiagnosticsException(QStringLiteral("Сообщение не принято."))));
    try {
        test::waitReady(refused);
        ADD_FAILURE() << "the refusal was swallowed";
    } catch (const DiagnosticsException& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Сообщение не принято."));
    }
    EXPECT_FALSE(state.sending()) << "the home's own report is not involved";

    rig.navigator->pop();
    test::FakeClock::drain();
    EXPECT_TRUE(opened.isReady());
}

TEST_F(HomeSupportPagesTest, NoSiteCheckOpensWhileAMeasurementOrAReportRuns) {
    QuilHomeState& state = rig.start();
    (void)test::startTask(state.startCheck());
    test::FakeClock::drain();
    ASSERT_TRUE(state.measuring());
    // runTask takes the call to its end, so a blocked open has to return by itself, with no page
    // to wait for.
    test::runTask(state.openSiteDiagnostic());
    EXPECT_TRUE(rig.siteInputs.empty());
    // The measurement has to be over before the second half, or it, and not the running report,
    // could be what blocks the site check.
    state.stopCheck();
    test::FakeClock::drain();

    state.reportDraft()->setPlainText(QStringLiteral("Видео не грузится"));
    (void)test::startTask(state.send());
    test::FakeClock::drain();
    ASSERT_TRUE(state.sending());
    test::runTask(state.openSiteDiagnostic());
    EXPECT_TRUE(rig.siteInputs.empty());
    EXPECT_EQ(routes(), QStringList{"/"});
    // Finishes the report still in flight before the fixture is torn down.
    rig.backend->confirm();
    test::FakeClock::drain();
}

TEST_F(HomeSupportPagesTest, ARequestOpensTheConsoleOnceAndAnotherReloadsTheOpenConsole) {
    QuilHomeState& state = rig.start();
    EXPECT_EQ(routes(), QStringList{"/"});
    // A request only marks the controller and notifies. The checks come after rig.paint(), by
    // which time the home has taken the request and pushed the page.
    rig.blackBox->requestOpen();
    rig.paint();
    ASSERT_EQ(routes(), (QStringList{"/", kConsoleRoute}));
    EXPECT_FALSE(rig.blackBox->openRequested()) << "the request was taken";
    EXPECT_TRUE(state.blackBoxOpen());
    EXPECT_TRUE(state.pageOpen());
    EXPECT_FALSE(state.idleForeground());
    ASSERT_EQ(rig.consoles.size(), 1u);
    EXPECT_EQ(rig.consoles[0], rig.blackBox);

    // Counted after the first open, so the reads that open made are left out and the second
    // request must add exactly one.
    const std::size_t reads = backend->count(BackendOp::page);
    rig.blackBox->requestOpen();
    rig.paint();
    EXPECT_EQ(rig.consoles.size(), 1u);
    EXPECT_EQ(routes(), (QStringList{"/", kConsoleRoute}));
    EXPECT_EQ(backend->count(BackendOp::page), reads + 1) << "the open console's list is read again";
    EXPECT_FALSE(rig.blackBox->openRequested());

    rig.navigator->pop();
    test::FakeClock::drain();
    EXPECT_FALSE(state.blackBoxOpen());
    EXPECT_FALSE(state.pageOpen());
    EXPECT_TRUE(state.idleForeground());
}

TEST_F(HomeSupportPagesTest, OverTheSettingsPageThePageFlagStaysAndAFailedPushClearsTheConsolesMark) {
    QuilHomeState& state = rig.start();
    RootNavigator* navigator = rig.navigator;
    // The lambda is no coroutine itself: it hands the pointer to pushAndWait, whose task keeps its
    // own copy and needs nothing from the lambda after suspending.
    std::function<QCoro::Task<void>()> settings = [navigator]() {
        return pushAndWait(navigator, QStringLiteral("/settings"));
    };
    const auto settingsOpen = test::startTask(state.open(HomeOverlay::page, settings));
    test::FakeClock::drain();
    ASSERT_TRUE(state.pageOpen());

    // Two pages now overlap on the stack. Closing the console may clear only its own mark, since
    // pageOpen still belongs to the settings page beneath it.
    const auto console = test::startTask(state.openBlackBox());
    test::FakeClock::drain();
    EXPECT_EQ(routes(), (QStringList{"/", "/settings", kConsoleRoute}));
    // A second open while it is up does nothing.
    test::runTask(state.openBlackBox());
    EXPECT_EQ(rig.consoles.size(), 1u);
    rig.navigator->pop();
    test::FakeClock::drain();
    EXPECT_TRUE(console.isReady());
    EXPECT_FALSE(state.blackBoxOpen());
    EXPECT_TRUE(state.pageOpen()) << "the settings page is still open";

    // The error has to leave openBlackBox and still clear the mark. With blackBoxOpen left true,
    // later requests would be treated as meant for a console already open.
    rig.refuseConsole = true;
    EXPECT_THROW(test::runTask(state.openBlackBox()), StateError);
    EXPECT_FALSE(state.blackBoxOpen());
    EXPECT_TRUE(state.pageOpen());
    EXPECT_EQ(routes(), (QStringList{"/", "/settings"}));

    rig.navigator->pop();
    test::FakeClock::drain();
    EXPECT_TRUE(settingsOpen.isReady());
    EXPECT_FALSE(state.pageOpen());
}

TEST_F(HomeSupportPagesTest, ARequestWaitsInTheBackgroundAndUnderTheUpdatePage) {
    QuilHomeState& state = rig.start();
    rig.view.setLifecycle(AppLifecycleState::hidden);
    test::FakeClock::drain();
    // While hidden the request is neither dropped nor served. It stays set, and together with the
    // second request after the resume it yields one console, not two.
    rig.blackBox->requestOpen();
    rig.paint();
    EXPECT_TRUE(rig.consoles.empty());
    EXPECT_TRUE(rig.blackBox->openRequested()) << "still pending";

    // Back in front, the home's reconciliation and the controller's next notification open it.
    rig.view.setLifecycle(AppLifecycleState::resumed);
    rig.blackBox->requestOpen();
    rig.paint();
    ASSERT_EQ(rig.consoles.size(), 1u);
    rig.navigator->pop();
    test::FakeClock::drain();

    RootNavigator* navigator = rig.navigator;
    std::function<QCoro::Task<void>()> update = [navigator]() {
        return pushAndWait(navigator, QStringLiteral("/update"));
    };
    (void)test::startTask(state.open(HomeOverlay::updatePage, update));
    test::FakeClock::drain();
    rig.blackBox->requestOpen();
    rig.paint();
    // consoles counts every page made so far, not those open now: still 1 from the first part, and
    // 2 once the update page is gone and a new request is served.
    EXPECT_EQ(rig.consoles.size(), 1u);
    EXPECT_TRUE(rig.blackBox->openRequested());
    rig.navigator->pop();
    test::FakeClock::drain();
    rig.blackBox->requestOpen();
    rig.paint();
    EXPECT_EQ(rig.consoles.size(), 2u);
}

TEST_F(HomeSupportPagesTest, WithoutAConsoleControllerNothingOpensAndANewOneIsHeard) {
    // The fixture's constructor set a controller, so it is removed before rig.start() builds the
    // state's inputs.
    rig.blackBox.reset();
    QuilHomeState& state = rig.start();
    test::runTask(state.openBlackBox());
    state.blackBoxChanged();
    rig.paint();
    EXPECT_TRUE(rig.consoles.empty());
    EXPECT_FALSE(state.blackBoxOpen());
    EXPECT_FALSE(state.pageOpen());

    // A controller handed in later with a pending request opens at once.
    const auto console = makeConsole();
    // Requested before the state knows this controller, so its notification cannot reach the home.
    // Opening depends on the pending flag being looked at when the inputs change.
    console->requestOpen();
    QuilHomeInputs inputs = rig.inputs();
    inputs.blackBox = console;
    state.setInputs(inputs);
    rig.paint();
    ASSERT_EQ(rig.consoles.size(), 1u);
    EXPECT_EQ(rig.consoles[0], console);
}

TEST_F(HomeSupportPagesTest, TheAppsConsoleOpensAReportTappedInIt) {
    rig.start();
    auto* console = qobject_cast<QuilBlackBox*>(blackBoxPageMaker(rig.view.container)(rig.blackBox));
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->controller(), rig.blackBox);
    (void)rig.navigator->push(console, {kConsoleRoute});
    test::FakeClock::drain();
    Q_EMIT console->reportTapped(QStringLiteral("f:000000000001"));
    test::FakeClock::drain();
    EXPECT_EQ(routes(), (QStringList{"/", kConsoleRoute, kConsoleRoute + QStringLiteral("/report")}));
    // One pop for the report page, one for the console beneath it.
    rig.navigator->pop();
    rig.navigator->pop();
    test::FakeClock::drain();
}

}  // namespace
}  // namespace quil
