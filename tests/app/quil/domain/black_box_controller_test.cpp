/*
 * Drives the controller through its public methods against fakes of the console service, the
 * native store and the notifications, then checks both what it shows and which calls reached the
 * fakes. A test scripts a fake's next step to pass, fail or stay held, starts an operation, drains
 * the posted work and reads the result; held steps make the states in the middle of an operation
 * visible. The fakes, the installed build and the notification counter live in one fixture, and
 * table rows change them through small functions. Order matters throughout: initialisation comes
 * before activation, and reports must be listed before their details can be read.
 */
#include "app/quil/domain/black_box_controller.h"

#include "tests/support/fake_black_box_backend.h"
#include "tests/support/fake_black_box_push.h"
#include "tests/support/fake_black_box_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quil {
namespace {

using test::FakeBlackBoxBackend;
using test::FakeBlackBoxPush;
using test::FakeBlackBoxStore;
using test::FakeClock;
using test::fakeDetails;
using test::fakeReport;
using BackendOp = FakeBlackBoxBackend::Op;
using StoreOp = FakeBlackBoxStore::Op;
using PushOp = FakeBlackBoxPush::Op;

// The tests depend on these two being different, not on which is newer. The first is what the
// fixture reports as installed; the second serves both as an update that arrives during a test and
// as the build of a grant that does not belong to this installation.
const QString kBuild = QStringLiteral("1.4.0+88");
const QString kNewBuild = QStringLiteral("1.4.1+89");

// Sentences the controller is expected to show, compared character by character with error() or
// detailError(). A change of wording in the controller has to be repeated here. Refusals worded by
// the service are taken from constants of the fake backend instead.
const QString kCheckFailed = QStringLiteral("Не удалось проверить доступ. Повторите попытку.");
const QString kCodeRefused = QStringLiteral("Введите четырёхзначный код.");
const QString kAppUpdated = QStringLiteral("Приложение обновлено. Откройте раздел ещё раз.");
const QString kActivationFailed = QStringLiteral("Не удалось активировать доступ. Попробуйте позже.");
const QString kCodeAgain = QStringLiteral("После обновления нужно снова ввести код.");
const QString kListFailed = QStringLiteral("Не удалось загрузить обращения. Попробуйте позже.");
const QString kDetailFailed = QStringLiteral("Не удалось загрузить диагностику. Повторите попытку.");
const QString kNotificationsFailed = QStringLiteral("Не удалось включить уведомления. Повторите попытку.");
// Unlike the sentences above, this one is handed in by a test inside a BlackBoxException and
// expected back unchanged, which shows that the service's own wording is passed on.
const QString kUnavailable = QStringLiteral("Сервис временно недоступен. Попробуйте позже.");

// The number is padded with zeros to 32 decimal digits, so n = 2 gives "StoredGrant", 31 zeros and
// "2". Equal arguments build equal grants, which lets an expectation construct its grant again
// instead of keeping the one that was stored.
BlackBoxSession grantOf(const QString& build, int n = 1) {
    return BlackBoxSession(QStringLiteral("StoredGrant%1").arg(n, 32, 10, QLatin1Char('0')), build);
}

// Names the row of a table in failure messages.
template <typename Row>
    requires requires(const Row& row) { row.name; }
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the row structs. The constraint keeps it away from types without a name member, which are
// printed in the usual way.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// The argument is taken by value, so a read that has begun keeps the build it started with even if
// the test assigns another one meanwhile. Being a coroutine, it delivers the exception to whoever
// awaits the task, not to the caller that creates it. An empty string is still an answer here;
// judging it is left to the controller.
QCoro::Task<QString> answerBuild(std::optional<QString> build) {
    if (!build) {
        throw StateError(QStringLiteral("No application information"));
    }
    co_return *build;
}

// The controller over state-based fakes of the console service, the native store and the
// notifications, with an installed build the test changes at will (none: unreadable).
// Public members: the tables' rows arrange the fixture.
class BlackBoxControllerTest : public ::testing::Test {
public:
    // The members are already built when this body runs, so the controller exists. From here on
    // each announcement of the controller raises the counter.
    BlackBoxControllerTest() {
        m_listening = controller->addListener([this] { ++notifications; });
    }
    // Some tests end with a step still held, for example a list read that keeps the gate shut.
    // Those steps are let go first and the queue is drained afterwards, so that the resumed
    // operations end while the fixture still exists; the build callback and the listener both
    // point into it.
    void TearDown() override {
        backend->steps.releaseAll();
        store->steps.releaseAll();
        push->steps.releaseAll();
        FakeClock::drain();
    }

    // Runs the posted work; the operation must have ended, and without an error.
    static void finish(const SharedFuture<void>& operation) {
        // Nothing here waits: an operation stuck on a held step shows up as a failed assertion
        // instead of a hanging test. ASSERT_TRUE leaves just this helper, so the calling test
        // continues with its next line after such a failure.
        FakeClock::drain();
        ASSERT_TRUE(operation.isReady()) << "the operation still runs";
        EXPECT_FALSE(operation.hasError()) << "operations never fail";
    }

    // Fills the service with reports numbered from 0 and matching details. The default page size
    // of 2 means that three reports give a first page of two and a cursor for the third. Call it
    // before activation, which reads the first page, and once per test, because a second call
    // would repeat the same ids.
    void listReports(int count, std::size_t pageSize = 2) {
        backend->pageSize = pageSize;
        for (int i = 0; i < count; ++i) {
            backend->reports.push_back(fakeReport(idOf(i)));
            backend->details.emplace(idOf(i), fakeDetails(backend->reports.back()));
        }
    }
    // The number is written in hexadecimal with 12 digits: idOf(9) ends in 09, while idOf(25) is
    // "f:000000000019".
    static QString idOf(int i) { return QStringLiteral("f:%1").arg(i, 12, 16, QLatin1Char('0')); }

    // Initialised without a stored grant, then activated with the service's code: the first page
    // is listed.
    void activateConsole() {
        // Activation is ignored until an initialisation has succeeded, so the two calls cannot be
        // swapped. A test that has already initialised may still call this; the initialisation
        // then simply runs a second time.
        finish(controller->initialize());
        finish(controller->activate(QStringLiteral("1234")));
        ASSERT_TRUE(controller->activated());
    }

    // Keeps the controller's order, so comparing the result checks the order of the list as well
    // as its content.
    std::vector<QString> listedIds() const {
        std::vector<QString> ids;
        for (const auto& report : controller->reports()) {
            ids.push_back(report.id);
        }
        return ids;
    }

    // Read through the callback given to the controller, so an assignment takes effect at the
    // controller's next look at the build, with no need to create the controller anew.
    std::optional<QString> installed = kBuild;
    std::shared_ptr<FakeBlackBoxBackend> backend = std::make_shared<FakeBlackBoxBackend>();
    std::shared_ptr<FakeBlackBoxStore> store = std::make_shared<FakeBlackBoxStore>();
    std::shared_ptr<FakeBlackBoxPush> push = std::make_shared<FakeBlackBoxPush>();
    // Members are initialised in the order of declaration, so the three fakes have to stay above
    // this one. The callback captures the fixture and not the value, which is what makes later
    // changes of the installed build visible.
    std::shared_ptr<BlackBoxController> controller = std::make_shared<BlackBoxController>(
        backend, [this] { return answerBuild(installed); }, store, push);
    // Tests set this back to zero just before the step they examine, because the setup announces
    // changes too.
    int notifications = 0;

private:
    // Declared last and therefore destroyed first: the subscription goes while the controller and
    // the counter its callback writes to are still alive.
    Subscription m_listening;
};

// No operation has run, so these are the values set by construction. The filter already reads
// "all", and asking about an id the controller has not met answers false instead of failing.
TEST_F(BlackBoxControllerTest, StartsNotLoadedWithNothingListed) {
    EXPECT_FALSE(controller->loaded());
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(controller->activated());
    EXPECT_FALSE(controller->hasMore());
    EXPECT_FALSE(controller->error());
    EXPECT_EQ(controller->reportKind(), QStringLiteral("all"));
    EXPECT_TRUE(controller->reports().empty());
    EXPECT_FALSE(controller->openRequested());
    EXPECT_FALSE(controller->detailLoading(idOf(0)));
}

// --- initialisation -------------------------------------------------------------------------------

struct StoredGrantCase {
    const char* name;
    // What the native store holds before the start; none is an installation without a grant.
    std::optional<BlackBoxSession> stored;
    // Whether the fake agrees to switch notifications on. The refused row shows that this has no
    // influence on activation.
    bool notificationsAllowed;
    bool activated;
    bool notificationsOn;
};

// Combines the common fixture with a table row, so a parameterised test can use the helpers above
// and GetParam() together. The other parameterised fixtures follow the same pattern.
class StoredGrantTest : public BlackBoxControllerTest, public ::testing::WithParamInterface<StoredGrantCase> {};

// Holds the reading of the stored grant to see the busy state, then lets it go and compares the
// outcome. A grant counts only if its build equals the installed one: with 1.4.0+88 installed, a
// grant of 1.4.1+89 is given up although it is newer. Such a grant passes through the store's
// queue, is revoked at the service and leaves the queue, all within the same initialisation.
TEST_P(StoredGrantTest, InitialisationKeepsOnlyAGrantOfTheInstalledBuild) {
    const StoredGrantCase& row = GetParam();
    store->stored = row.stored;
    push->allowed = row.notificationsAllowed;
    // The hold has to be placed before the operation starts. The busy flag is then checked before
    // any posted work has run, so it must be set inside the call itself.
    store->steps.holdNext(StoreOp::load);
    const auto running = controller->initialize();
    EXPECT_TRUE(controller->busy());
    EXPECT_FALSE(controller->loaded());
    // Lets the initialisation run up to the held read, so that the release below has a waiting
    // step to resume.
    FakeClock::drain();
    store->steps.release(StoreOp::load);
    finish(running);

    EXPECT_TRUE(controller->loaded()) << "the form or the list shows";
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(controller->error());
    EXPECT_EQ(controller->build(), kBuild);
    EXPECT_EQ(controller->activated(), row.activated);
    EXPECT_EQ(controller->notificationsEnabled(), row.notificationsOn);
    EXPECT_EQ(backend->count(BackendOp::page), 0u) << "the screen asks for the list";
    if (row.activated) {
        ASSERT_EQ(push->count(PushOp::enable), 1u);
        // Looking at index 0 of the whole call log also shows that enabling was the first thing
        // asked of the notifications. A start relies on a permission given earlier; activation and
        // the switch are the places that request one.
        EXPECT_EQ(push->calls()[0].permission, BlackBoxPermission::assumed) << "no permission asked at start";
        EXPECT_EQ(push->count(PushOp::disable), 0u);
        EXPECT_EQ(store->count(StoreOp::retire), 0u);
        return;
    }
    EXPECT_EQ(push->count(PushOp::enable), 0u);
    // Turned off once whenever no usable grant is found, even in the row where nothing was stored.
    EXPECT_EQ(push->count(PushOp::disable), 1u);
    if (row.stored) {
        // Retired into the queue, and the same initialisation revokes and acknowledges it.
        ASSERT_EQ(store->callsOf(StoreOp::retire).size(), 1u);
        EXPECT_EQ(store->callsOf(StoreOp::retire)[0].grant, row.stored);
        ASSERT_EQ(backend->callsOf(BackendOp::revoke).size(), 1u);
        EXPECT_EQ(backend->callsOf(BackendOp::revoke)[0].grant, row.stored);
        EXPECT_TRUE(store->queue.empty());
        EXPECT_FALSE(store->stored);
    } else {
        EXPECT_EQ(store->count(StoreOp::retire), 0u);
    }
}

// The closing function makes the row's name the last part of the test name, as in
// Rows/StoredGrantTest.InitialisationKeepsOnlyAGrantOfTheInstalledBuild/None. GoogleTest requires
// these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoredGrantTest,
    ::testing::Values(StoredGrantCase{"None", std::nullopt, true, false, false},
                      StoredGrantCase{"OfThisBuild", grantOf(kBuild), true, true, true},
                      StoredGrantCase{"OfThisBuildNotificationsRefused", grantOf(kBuild), false, true, false},
                      StoredGrantCase{"OfAnotherBuild", grantOf(kNewBuild), true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Switching notifications on is optional: a timeout leaves them off while access stays and no
// message appears. Switching them off is stricter, since a failure there makes the whole
// initialisation fail, as a row further down shows.
TEST_F(BlackBoxControllerTest, AFailingNotificationSwitchIsNoFailure) {
    store->stored = grantOf(kBuild);
    push->steps.failNext(PushOp::enable, TimeoutException(QStringLiteral("silent")));
    finish(controller->initialize());
    EXPECT_TRUE(controller->activated());
    EXPECT_FALSE(controller->notificationsEnabled());
    EXPECT_FALSE(controller->error());
}

struct InitialisationFailure {
    const char* name;
    // Runs after a successful activation and breaks one step of the next initialisation. The
    // optional is the fixture's installed build, passed by reference so that a row can change it.
    std::function<void(BlackBoxControllerTest&, std::optional<QString>&, FakeBlackBoxStore&, FakeBlackBoxPush&)>
        arrange;
};

class InitialisationFailureTest : public BlackBoxControllerTest,
                                  public ::testing::WithParamInterface<InitialisationFailure> {};

// Starts from a working console with two listed reports and a cursor, so the test can see them
// disappear. Whichever step fails, the outcome is the same: one general message, not loaded, no
// access, an empty list and notifications turned off.
TEST_P(InitialisationFailureTest, AFailedInitialisationDropsTheGrantAndTheList) {
    listReports(3);
    activateConsole();
    ASSERT_EQ(controller->reports().size(), 2u);
    // A baseline is needed because the initialisation inside activateConsole() found no grant and
    // has already turned notifications off. Afterwards the count is required to grow, without
    // fixing by how much.
    const std::size_t disables = push->count(PushOp::disable);
    GetParam().arrange(*this, installed, *store, *push);

    finish(controller->initialize());
    EXPECT_EQ(controller->error(), kCheckFailed);
    EXPECT_FALSE(controller->loaded());
    EXPECT_FALSE(controller->activated());
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(controller->notificationsEnabled());
    EXPECT_TRUE(controller->reports().empty());
    EXPECT_FALSE(controller->nextCursor());
    EXPECT_GT(push->count(PushOp::disable), disables) << "notifications turned off";

    // The next initialisation starts anew and clears the message.
    installed = kBuild;
    // The scripted failure was used up by the run before, so with the build readable again nothing
    // stands in the way of success.
    finish(controller->initialize());
    EXPECT_TRUE(controller->loaded());
    EXPECT_FALSE(controller->error());
}

// Builds the arrangement for rows in which one store call fails. The operation is captured by
// value because the returned function is called long after this one has ended.
const auto failWith = [](auto op) {
    return [op](BlackBoxControllerTest&, std::optional<QString>&, FakeBlackBoxStore& store, FakeBlackBoxPush&) {
        store.steps.failNext(op, StateError(QStringLiteral("native side failed")));
    };
};

// An empty build is treated like an unreadable one. A revocation queue that cannot be read fails
// the initialisation too, whereas a queued grant that cannot be revoked does not, as the queue
// test below shows.
INSTANTIATE_TEST_SUITE_P(
    Rows, InitialisationFailureTest,
    ::testing::Values(
        InitialisationFailure{"BuildUnreadable",
                              [](auto&, std::optional<QString>& build, auto&, auto&) { build.reset(); }},
        InitialisationFailure{"BuildEmpty", [](auto&, std::optional<QString>& build, auto&, auto&) { build = QString(); }},
        InitialisationFailure{"StoredGrantUnreadable", failWith(StoreOp::load)},
        InitialisationFailure{"RevocationQueueUnreadable", failWith(StoreOp::pendingRevocations)},
        InitialisationFailure{"OldGrantNotRetired",
                              [](auto&, std::optional<QString>& build, FakeBlackBoxStore& store, auto&) {
                                  // The grant was issued for 1.4.0+88. Without the change of build
                                  // it would still be valid, retiring would not be reached and the
                                  // scripted failure would have no effect.
                                  build = kNewBuild;
                                  store.steps.failNext(StoreOp::retire, StateError(QStringLiteral("full")));
                              }},
        InitialisationFailure{"NotificationsNotTurnedOff",
                              [](auto&, std::optional<QString>& build, auto&, FakeBlackBoxPush& push) {
                                  // Changing the build makes the stored grant unusable, which
                                  // leads the initialisation to the step that turns notifications
                                  // off.
                                  build = kNewBuild;
                                  push.steps.failNext(PushOp::disable, StateError(QStringLiteral("refused")));
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

struct QueueCase {
    const char* name;
    // Lets the first queued grant through and makes the second fail, either at the service or when
    // the store is told to forget it.
    std::function<void(FakeBlackBoxBackend&, FakeBlackBoxStore&)> failSecond;
};

class RevocationQueueTest : public BlackBoxControllerTest, public ::testing::WithParamInterface<QueueCase> {};

// With grants 1, 2 and 3 queued, the first is revoked and acknowledged, the second fails and the
// third is not touched, which leaves 2 and 3 queued. An entry leaves the queue on acknowledgement
// and not on revocation, so the next initialisation meets grant 2 again before it reaches 3.
// Failures here do not disturb the initialisation itself.
TEST_P(RevocationQueueTest, QueuedGrantsAreRevokedInOrderUntilTheFirstFailure) {
    store->queue = {grantOf(kBuild, 1), grantOf(kBuild, 2), grantOf(kBuild, 3)};
    GetParam().failSecond(*backend, *store);
    finish(controller->initialize());

    EXPECT_TRUE(controller->loaded()) << "initialisation still succeeds";
    EXPECT_FALSE(controller->error());
    const auto revoked = backend->callsOf(BackendOp::revoke);
    ASSERT_EQ(revoked.size(), 2u) << "the third is not tried";
    EXPECT_EQ(revoked[0].grant, grantOf(kBuild, 1));
    EXPECT_EQ(revoked[1].grant, grantOf(kBuild, 2));
    // Just the first acknowledgement is looked at, because the rows differ afterwards: in one of
    // them an acknowledgement for the second grant is attempted as well.
    EXPECT_EQ(store->callsOf(StoreOp::acknowledgeRevocation)[0].grant, grantOf(kBuild, 1));
    EXPECT_EQ(store->queue, (std::vector{grantOf(kBuild, 2), grantOf(kBuild, 3)}));

    finish(controller->initialize());
    EXPECT_TRUE(store->queue.empty()) << "the next initialisation goes on";
    EXPECT_EQ(backend->revoked().back(), grantOf(kBuild, 3));
}

INSTANTIATE_TEST_SUITE_P(Rows, RevocationQueueTest,
                         ::testing::Values(QueueCase{"AtTheService",
                                                     [](FakeBlackBoxBackend& backend, FakeBlackBoxStore&) {
                                                         // Scripted outcomes are used in the order they are
                                                         // given: the first revocation passes and the second
                                                         // times out.
                                                         backend.steps.passNext(BackendOp::revoke);
                                                         backend.steps.failNext(
                                                             BackendOp::revoke, TimeoutException(QStringLiteral("late")));
                                                     }},
                                           QueueCase{"InTheStore",
                                                     [](FakeBlackBoxBackend&, FakeBlackBoxStore& store) {
                                                         // Here the service accepts both revocations, and it
                                                         // is removing the second entry from the queue that
                                                         // fails.
                                                         store.steps.passNext(StoreOp::acknowledgeRevocation);
                                                         store.steps.failNext(StoreOp::acknowledgeRevocation,
                                                                              StateError(QStringLiteral("locked")));
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks that a second call during an initialisation joins it instead of reading the store twice.
// Comparing the futures' shared state proves that both callers hold the same operation and not
// merely two with the same outcome.
TEST_F(BlackBoxControllerTest, CallersShareTheRunningInitialisation) {
    store->steps.holdNext(StoreOp::load);
    const auto first = controller->initialize();
    const auto second = controller->initialize();
    EXPECT_EQ(first.state(), second.state());
    FakeClock::drain();
    store->steps.release(StoreOp::load);
    finish(second);
    EXPECT_TRUE(first.isReady());
    EXPECT_EQ(store->count(StoreOp::load), 1u);

    // Has to come after the first run has ended, otherwise it would join that run as the second
    // call did.
    const auto third = controller->initialize();
    EXPECT_NE(third.state(), first.state()) << "a finished run is not answered again";
    finish(third);
    EXPECT_EQ(store->count(StoreOp::load), 2u);
}

// --- activation -----------------------------------------------------------------------------------

struct CodeCase {
    const char* name;
    QString typed;
    std::optional<QString> sent;  // none: refused
};

class ActivationCodeTest : public BlackBoxControllerTest, public ::testing::WithParamInterface<CodeCase> {};

// Runs one typed text through activation. A refused text costs no request and produces one message
// with one announcement. An accepted one goes through the whole chain: code and build sent, grant
// saved, notifications enabled with a permission request, first page read.
TEST_P(ActivationCodeTest, OnlyFourAsciiDigitsAreSentSpacesRemoved) {
    const CodeCase& row = GetParam();
    listReports(3);
    finish(controller->initialize());
    // Initialisation announces changes as well; resetting here makes the exact count of one for a
    // refusal meaningful.
    notifications = 0;
    finish(controller->activate(row.typed));

    const auto activations = backend->callsOf(BackendOp::activate);
    if (!row.sent) {
        EXPECT_TRUE(activations.empty()) << "nothing sent";
        EXPECT_EQ(controller->error(), kCodeRefused);
        EXPECT_FALSE(controller->busy());
        EXPECT_EQ(notifications, 1);
        EXPECT_FALSE(controller->activated());
        return;
    }
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].pin, *row.sent);
    EXPECT_EQ(activations[0].build, kBuild);
    const BlackBoxSession issued = backend->issued().at(0);
    EXPECT_EQ(store->stored, issued) << "kept in the native store";
    EXPECT_TRUE(controller->activated());
    EXPECT_FALSE(controller->error());
    ASSERT_EQ(push->count(PushOp::enable), 1u);
    EXPECT_EQ(push->calls().back().permission, BlackBoxPermission::request);
    EXPECT_TRUE(controller->notificationsEnabled());
    ASSERT_EQ(backend->count(BackendOp::page), 1u) << "the first page follows";
    // Three reports with a page size of two: the first two are listed and the third is still to
    // come, hence hasMore().
    EXPECT_EQ(listedIds(), (std::vector{idOf(0), idOf(1)}));
    EXPECT_TRUE(controller->hasMore());
}

// Ordinary spaces are dropped wherever they stand, so " 1 2 3 4 " becomes "1234", while a tab or a
// no-break space makes the code invalid. The Arabic-Indic and fullwidth rows matter because
// QChar::isDigit() accepts such digits; the check has to compare with '0' to '9' instead.
INSTANTIATE_TEST_SUITE_P(
    Rows, ActivationCodeTest,
    ::testing::Values(CodeCase{"FourDigits", QStringLiteral("1234"), QStringLiteral("1234")},
                      CodeCase{"SpaceBetweenDigits", QStringLiteral("12 34"), QStringLiteral("1234")},
                      CodeCase{"SpacesEverywhere", QStringLiteral(" 1 2 3 4 "), QStringLiteral("1234")},
                      CodeCase{"ThreeDigits", QStringLiteral("123"), std::nullopt},
                      CodeCase{"FiveDigits", QStringLiteral("12345"), std::nullopt},
                      CodeCase{"ArabicIndicDigits", QStringLiteral("١٢٣٤"), std::nullopt},
                      CodeCase{"FullwidthDigits", QStringLiteral("１２３４"), std::nullopt},
                      CodeCase{"TabBetweenDigits", QStringLiteral("12\t34"), std::nullopt},
                      CodeCase{"NoBreakSpaceBetweenDigits", QStringLiteral("12\u00a034"), std::nullopt},
                      CodeCase{"Empty", QString(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct BlockedActivation {
    const char* name;
    std::function<void(BlackBoxControllerTest&)> arrange;
};

class BlockedActivationTest : public BlackBoxControllerTest,
                              public ::testing::WithParamInterface<BlockedActivation> {};

// The attempt uses "12", a code that would be refused with a message if it were examined. An
// unchanged error and no announcement therefore show that the controller checks whether it may
// start before it looks at the code. State is recorded first because the rows begin in different
// situations.
TEST_P(BlockedActivationTest, ActivateDoesNothingWhenItCannotStart) {
    GetParam().arrange(*this);
    const std::size_t sent = backend->count(BackendOp::activate);
    const bool busy = controller->busy();
    const auto error = controller->error();
    notifications = 0;
    // Not even the code is looked at.
    const auto attempt = controller->activate(QStringLiteral("12"));
    EXPECT_TRUE(attempt.isReady());
    EXPECT_EQ(controller->error(), error);
    EXPECT_EQ(controller->busy(), busy);
    EXPECT_EQ(notifications, 0);
    // Runs anything the attempt might have posted, so that a request sent with a delay would be
    // counted too.
    FakeClock::drain();
    EXPECT_EQ(backend->count(BackendOp::activate), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BlockedActivationTest,
    ::testing::Values(BlockedActivation{"BeforeInitialisation", [](BlackBoxControllerTest&) {}},
                      BlockedActivation{"WhileInitialising",
                                        [](BlackBoxControllerTest& t) {
                                            // The hold stays in place to the end of the test, so
                                            // the initialisation is still running when activation
                                            // is tried; the fixture's teardown lets it go.
                                            t.store->steps.holdNext(StoreOp::load);
                                            t.controller->initialize();
                                        }},
                      BlockedActivation{"AfterAFailedInitialisation",
                                        [](BlackBoxControllerTest& t) {
                                            t.installed.reset();
                                            BlackBoxControllerTest::finish(t.controller->initialize());
                                            // Restored so that the attempt is blocked by the
                                            // failed initialisation and not by a build that still
                                            // cannot be read.
                                            t.installed = kBuild;
                                            ASSERT_EQ(t.controller->error(), kCheckFailed);
                                            t.notifications = 0;
                                        }},
                      BlockedActivation{"WhenActivated", [](BlackBoxControllerTest& t) { t.activateConsole(); }},
                      BlockedActivation{"WhileActivating",
                                        [](BlackBoxControllerTest& t) {
                                            BlackBoxControllerTest::finish(t.controller->initialize());
                                            t.backend->steps.holdNext(BackendOp::activate);
                                            t.controller->activate(QStringLiteral("1234"));
                                            // Brings the first activation to the service before
                                            // the test takes its count. Otherwise that request
                                            // would arrive later and look as if the second attempt
                                            // had sent it.
                                            FakeClock::drain();
                                        }},
                      BlockedActivation{"WhenDisposed",
                                        [](BlackBoxControllerTest& t) {
                                            BlackBoxControllerTest::finish(t.controller->initialize());
                                            t.controller->dispose();
                                        }}),
    [](const auto& info) { return std::string(info.param.name); });

struct ActivationFailure {
    const char* name;
    std::function<void(BlackBoxControllerTest&)> arrange;
    QString message;
    // True where the service had already issued a grant when the activation failed, so that there
    // is something to give back.
    bool issuedGrantRevoked;
};

class ActivationFailureTest : public BlackBoxControllerTest,
                              public ::testing::WithParamInterface<ActivationFailure> {};

// The rows fall into two groups. If no grant was issued, nothing is retired or revoked. If one was
// issued but cannot be used or saved, it is both put into the store's queue and revoked at once.
// In either group the form stays usable, with a message and without a list read.
TEST_P(ActivationFailureTest, AFailedActivationLeavesTheFormAndNoGrantBehind) {
    const ActivationFailure& row = GetParam();
    listReports(2);
    finish(controller->initialize());
    // Applied after the initialisation, so a changed build has to be noticed by the activation
    // itself, which reads the build again.
    row.arrange(*this);
    finish(controller->activate(QStringLiteral("1234")));

    EXPECT_EQ(controller->error(), row.message);
    EXPECT_TRUE(controller->loaded());
    EXPECT_FALSE(controller->activated());
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(store->stored);
    EXPECT_EQ(backend->count(BackendOp::page), 0u);
    if (row.issuedGrantRevoked) {
        const BlackBoxSession issued = backend->issued().at(0);
        ASSERT_EQ(store->callsOf(StoreOp::retire).size(), 1u);
        EXPECT_EQ(store->callsOf(StoreOp::retire)[0].grant, issued);
        // The entry stays queued even though the direct revocation went through. This differs from
        // initialisation, which acknowledges what it has revoked.
        EXPECT_EQ(store->queue, std::vector{issued}) << "queued for the next start as well";
        EXPECT_EQ(backend->revoked(), std::vector{issued});
    } else {
        EXPECT_EQ(store->count(StoreOp::retire), 0u);
        EXPECT_EQ(backend->count(BackendOp::revoke), 0u);
    }
}

// A refusal worded by the service is shown as it is, here because the fake now expects 9999 while
// 1234 is sent. A timeout, an unusable grant and a failed save share one general sentence.
INSTANTIATE_TEST_SUITE_P(
    Rows, ActivationFailureTest,
    ::testing::Values(
        ActivationFailure{"BuildChanged", [](BlackBoxControllerTest& t) { t.installed = kNewBuild; }, kAppUpdated,
                          false},
        ActivationFailure{"WrongCode", [](BlackBoxControllerTest& t) { t.backend->code = QStringLiteral("9999"); },
                          FakeBlackBoxBackend::kWrongCode, false},
        ActivationFailure{"TimedOut",
                          [](BlackBoxControllerTest& t) {
                              t.backend->steps.failNext(BackendOp::activate, TimeoutException(QStringLiteral("20 s")));
                          },
                          kActivationFailed, false},
        ActivationFailure{"GrantOfAnotherBuild",
                          [](BlackBoxControllerTest& t) { t.backend->scriptedGrants.push_back(grantOf(kNewBuild)); },
                          kActivationFailed, true},
        ActivationFailure{"GrantWithoutToken",
                          [](BlackBoxControllerTest& t) {
                              t.backend->scriptedGrants.push_back(BlackBoxSession(QString(), kBuild));
                          },
                          kActivationFailed, true},
        ActivationFailure{"NotSaved",
                          [](BlackBoxControllerTest& t) {
                              // The service has issued a grant at this point, but it would be lost
                              // at the next start, so the controller gives it back.
                              t.store->steps.failNext(StoreOp::save, StateError(QStringLiteral("keychain locked")));
                          },
                          kActivationFailed, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Both ways of giving the grant back fail here. Neither failure replaces the activation's own
// message or keeps the controller busy, and the failed retiring does not prevent the revocation
// from being tried.
TEST_F(BlackBoxControllerTest, ARevocationFailingAfterAFailedActivationIsIgnored) {
    finish(controller->initialize());
    backend->scriptedGrants.push_back(grantOf(kNewBuild));
    store->steps.failNext(StoreOp::retire, StateError(QStringLiteral("full")));
    backend->steps.failNext(BackendOp::revoke, TimeoutException(QStringLiteral("late")));
    finish(controller->activate(QStringLiteral("1234")));
    EXPECT_EQ(controller->error(), kActivationFailed);
    EXPECT_EQ(backend->count(BackendOp::revoke), 1u) << "tried even though retiring failed";
    EXPECT_FALSE(controller->busy());
}

// --- the report list ------------------------------------------------------------------------------

struct ListFailure {
    const char* name;
    std::function<void(BlackBoxControllerTest&)> arrange;
    QString message;
    // Whether the failure means that the grant is gone. If so, the controller returns to the form
    // and clears list and details; if not, what was shown stays on screen under the message.
    bool accessLost;
    bool revokedDirectly;  // retiring failed
};

class ListFailureTest : public BlackBoxControllerTest, public ::testing::WithParamInterface<ListFailure> {};

// Prepares a list and one cached detail, makes the next refresh fail and checks what survives. A
// temporary failure changes just the message. A lost grant is retired through the store, and its
// revocation is left to the queue unless retiring fails.
TEST_P(ListFailureTest, AListReadFailureShowsItsSentenceAndALostGrantIsRetired) {
    const ListFailure& row = GetParam();
    listReports(3);
    activateConsole();
    finish(controller->loadDetail(idOf(0)));
    ASSERT_TRUE(controller->detailFor(idOf(0)));
    // Copied before the failure, because retiring empties the store's slot and the comparisons
    // below still need the grant.
    const BlackBoxSession grant = *store->stored;
    const auto generation = controller->generation();
    const std::size_t disables = push->count(PushOp::disable);
    row.arrange(*this);

    finish(controller->refresh());
    EXPECT_EQ(controller->error(), row.message);
    EXPECT_FALSE(controller->busy());
    EXPECT_TRUE(controller->loaded()) << "the form returns, not the start";
    if (!row.accessLost) {
        EXPECT_TRUE(controller->activated());
        EXPECT_EQ(listedIds(), (std::vector{idOf(0), idOf(1)})) << "the list stays";
        EXPECT_TRUE(controller->detailFor(idOf(0)));
        EXPECT_EQ(store->stored, grant);
        return;
    }
    EXPECT_FALSE(controller->activated());
    EXPECT_TRUE(controller->reports().empty());
    EXPECT_FALSE(controller->nextCursor());
    EXPECT_FALSE(controller->notificationsEnabled());
    EXPECT_GT(controller->generation(), generation) << "the detail state is cleared";
    EXPECT_FALSE(controller->detailFor(idOf(0)));
    EXPECT_EQ(push->count(PushOp::disable), disables + 1);
    ASSERT_EQ(store->callsOf(StoreOp::retire).size(), 1u);
    EXPECT_EQ(store->callsOf(StoreOp::retire)[0].grant, grant);
    // When retiring fails, no queue entry remembers the grant, so it is revoked straight away. The
    // content of the store is not compared in this branch, since the retiring did not succeed.
    if (row.revokedDirectly) {
        EXPECT_EQ(backend->callsOf(BackendOp::revoke).at(0).grant, grant);
    } else {
        EXPECT_FALSE(store->stored);
        EXPECT_EQ(store->queue, std::vector{grant});
        EXPECT_EQ(backend->count(BackendOp::revoke), 0u) << "left to the queue";
    }
}

// A build change counts as a loss of access even though the service still accepts the grant: the
// refresh looks at the installed build too. A sentence from the service is shown unchanged, while
// a timeout gets the controller's general one.
INSTANTIATE_TEST_SUITE_P(
    Rows, ListFailureTest,
    ::testing::Values(
        ListFailure{"RevokedAtTheService", [](BlackBoxControllerTest& t) { t.backend->revokeAll(); },
                    FakeBlackBoxBackend::kAccessRevoked, true, false},
        ListFailure{"RevokedAndNotRetired",
                    [](BlackBoxControllerTest& t) {
                        t.backend->revokeAll();
                        t.store->steps.failNext(StoreOp::retire, StateError(QStringLiteral("full")));
                    },
                    FakeBlackBoxBackend::kAccessRevoked, true, true},
        ListFailure{"BuildChanged", [](BlackBoxControllerTest& t) { t.installed = kNewBuild; }, kCodeAgain, true,
                    false},
        ListFailure{"ServiceSentence",
                    [](BlackBoxControllerTest& t) {
                        t.backend->steps.failNext(BackendOp::page, BlackBoxException(kUnavailable));
                    },
                    kUnavailable, false, false},
        ListFailure{"TimedOut",
                    [](BlackBoxControllerTest& t) {
                        t.backend->steps.failNext(BackendOp::page, TimeoutException(QStringLiteral("20 s")));
                    },
                    kListFailed, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first page lists reports 0 and 1. The next one brings 1 again with a new title, and 7: the
// list becomes 0, 1, 7, with the new title in the old place. Without this matching by id, report 1
// would appear twice after the service's pages shift. A refresh drops the old list, so its page 7,
// 0 is shown in just that order.
TEST_F(BlackBoxControllerTest, APageRepeatingAListedReportReplacesItInPlace) {
    listReports(4);
    activateConsole();
    ASSERT_EQ(listedIds(), (std::vector{idOf(0), idOf(1)}));

    BlackBoxReport again = fakeReport(idOf(1));
    again.title = QStringLiteral("Обновлено");
    // A scripted page replaces the fake's own answer for one read. No next cursor is set, which
    // makes this the last page.
    backend->scriptedPages.push_back({.reports = {again, fakeReport(idOf(7))}});
    finish(controller->loadMore());
    EXPECT_EQ(backend->callsOf(BackendOp::page).back().cursor, QStringLiteral("2"));
    EXPECT_EQ(listedIds(), (std::vector{idOf(0), idOf(1), idOf(7)})) << "grows only by new ids";
    EXPECT_EQ(controller->reports()[1].title, QStringLiteral("Обновлено"));
    EXPECT_FALSE(controller->hasMore()) << "the page named no next one";

    backend->scriptedPages.push_back({.reports = {fakeReport(idOf(7)), fakeReport(idOf(0))}});
    finish(controller->refresh());
    EXPECT_FALSE(backend->callsOf(BackendOp::page).back().cursor);
    EXPECT_EQ(listedIds(), (std::vector{idOf(7), idOf(0)})) << "a refresh starts from nothing";
}

// Of three reports, the second page holds the last one and names no cursor. Another call then ends
// without a request and without an announcement, so a screen may ask again at the end of the list.
TEST_F(BlackBoxControllerTest, LoadMoreNeedsACursor) {
    listReports(3);
    activateConsole();
    ASSERT_TRUE(controller->hasMore());
    finish(controller->loadMore());
    EXPECT_EQ(listedIds(), (std::vector{idOf(0), idOf(1), idOf(2)}));
    EXPECT_FALSE(controller->hasMore());
    const std::size_t reads = backend->count(BackendOp::page);

    notifications = 0;
    finish(controller->loadMore());
    EXPECT_EQ(backend->count(BackendOp::page), reads);
    EXPECT_EQ(notifications, 0);
}

// Follows one filter through its cases: a real change empties the list at once and reads from the
// start, the current kind is ignored, a change during another operation is dropped and not kept
// for later, and "all" is sent as no filter.
TEST_F(BlackBoxControllerTest, TheKindFilterReadsTheListAgainOnlyWhenItChanges) {
    listReports(3);
    backend->reports.push_back(fakeReport(QStringLiteral("s:00000000000000000000000000000001"), BlackBoxReportKind::server));
    activateConsole();

    // Holding the read makes the emptied list and the busy flag observable before new reports
    // arrive.
    backend->steps.holdNext(BackendOp::page);
    const auto switching = controller->setReportKind(QStringLiteral("server"));
    EXPECT_TRUE(controller->reports().empty()) << "emptied at once";
    EXPECT_TRUE(controller->busy());
    FakeClock::drain();
    backend->steps.release(BackendOp::page);
    finish(switching);
    EXPECT_EQ(controller->reportKind(), QStringLiteral("server"));
    const auto read = backend->callsOf(BackendOp::page).back();
    EXPECT_EQ(read.kind, BlackBoxReportKind::server);
    EXPECT_FALSE(read.cursor);
    EXPECT_EQ(listedIds(), (std::vector{QStringLiteral("s:00000000000000000000000000000001")}));

    const std::size_t reads = backend->count(BackendOp::page);
    finish(controller->setReportKind(QStringLiteral("server")));
    EXPECT_EQ(backend->count(BackendOp::page), reads) << "the current kind does nothing";

    // Shuts the gate with a refresh. The change to "error" ends at once without taking effect, and
    // the single additional read counted below belongs to this refresh.
    backend->steps.holdNext(BackendOp::page);
    controller->refresh();
    FakeClock::drain();
    finish(controller->setReportKind(QStringLiteral("error")));
    EXPECT_EQ(controller->reportKind(), QStringLiteral("server")) << "ignored while busy";
    backend->steps.release(BackendOp::page);
    FakeClock::drain();
    EXPECT_EQ(backend->count(BackendOp::page), reads + 1);

    finish(controller->setReportKind(QStringLiteral("all")));
    EXPECT_FALSE(backend->callsOf(BackendOp::page).back().kind) << "no filter sent for all";
}

// The exception leaves the call directly instead of arriving through the returned future. The name
// is checked before anything else, so it is thrown even when the controller is not initialised.
// Names are compared exactly: "All" is refused although "all" is valid.
TEST_F(BlackBoxControllerTest, AnUnknownKindIsTheOneErrorThatEscapes) {
    for (const QString& kind : {QStringLiteral("unknown"), QStringLiteral("All"), QString()}) {
        EXPECT_THROW(controller->setReportKind(kind), ArgumentError) << "even before initialisation";
    }
    activateConsole();
    // Written with try and catch because the text of the error is checked as well, including the
    // prefix that names the argument.
    try {
        controller->setReportKind(QStringLiteral("feedbacks"));
        ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Invalid argument (kind): Unknown report category"));
    }
    EXPECT_EQ(controller->reportKind(), QStringLiteral("all"));
}

// --- details --------------------------------------------------------------------------------------

TEST_F(BlackBoxControllerTest, TheCacheKeepsThe24NewestDetailsAReloadCountingNewest) {
    // The page size of 26 puts the whole set on the first page; details of reports that are not
    // listed would not be read.
    listReports(26, 26);
    activateConsole();
    // Loads 0 to 24, one more than the cache holds. Report 0 is pushed out and 1 to 24 remain.
    for (int i = 0; i < 25; ++i) {
        finish(controller->loadDetail(idOf(i)));
    }
    EXPECT_FALSE(controller->detailFor(idOf(0))) << "the 25th evicts the oldest";
    for (int i = 1; i < 25; ++i) {
        EXPECT_TRUE(controller->detailFor(idOf(i))) << i;
    }

    const std::size_t reads = backend->count(BackendOp::detail);
    finish(controller->loadDetail(idOf(1)));
    EXPECT_EQ(backend->count(BackendOp::detail), reads) << "cached";
    // Forcing reads again despite the cached entry and moves it to the newest place. The order is
    // now 2 to 24 and then 1, so loading 25 evicts 2; had report 1 kept its place, it would have
    // been evicted instead.
    finish(controller->loadDetail(idOf(1), BlackBoxDetailRead::force));
    EXPECT_EQ(backend->count(BackendOp::detail), reads + 1);

    finish(controller->loadDetail(idOf(25)));
    EXPECT_TRUE(controller->detailFor(idOf(1))) << "moved to the newest place";
    EXPECT_FALSE(controller->detailFor(idOf(2)));
    EXPECT_EQ(controller->detailFor(idOf(25))->report.id, idOf(25));
}

// While a read for a report is running, further requests for it receive the same future, even a
// forced one, so they cause one request to the service and one announcement. The loading mark is
// set inside the call, but the request itself goes out with the posted work.
TEST_F(BlackBoxControllerTest, TwoLoadsOfOneReportShareOneRead) {
    listReports(2);
    activateConsole();
    backend->steps.holdNext(BackendOp::detail);
    notifications = 0;
    const auto first = controller->loadDetail(idOf(0));
    const auto second = controller->loadDetail(idOf(0));
    EXPECT_EQ(first.state(), second.state());
    EXPECT_TRUE(controller->detailLoading(idOf(0)));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(backend->count(BackendOp::detail), 0u) << "starts after the current step";
    EXPECT_FALSE(controller->busy()) << "outside the gate";

    // Moves the read to its held step. The forced request below therefore meets a read that has
    // really reached the service, not one that is still waiting to start.
    FakeClock::drain();
    EXPECT_EQ(backend->count(BackendOp::detail), 1u);
    const auto third = controller->loadDetail(idOf(0), BlackBoxDetailRead::force);
    EXPECT_EQ(third.state(), first.state()) << "even forced, the running read is joined";
    backend->steps.release(BackendOp::detail);
    finish(first);
    EXPECT_TRUE(second.isReady());
    EXPECT_FALSE(controller->detailLoading(idOf(0)));
    EXPECT_EQ(controller->detailFor(idOf(0))->report.id, idOf(0));
    EXPECT_EQ(backend->count(BackendOp::detail), 1u);
}

// Asks in three situations that allow no read: before initialisation, after it but without
// activation, and for report 5 when just 0 and 1 are listed. The future is ready at once, no
// loading mark appears and nothing reaches the service.
TEST_F(BlackBoxControllerTest, DetailsOfUnlistedReportsOrWithoutActivationAreNotRead) {
    listReports(2);
    finish(controller->loadDetail(idOf(0)));
    finish(controller->initialize());
    finish(controller->loadDetail(idOf(0)));
    activateConsole();
    const auto unlisted = controller->loadDetail(idOf(5));
    EXPECT_TRUE(unlisted.isReady());
    EXPECT_FALSE(controller->detailLoading(idOf(5)));
    FakeClock::drain();
    EXPECT_EQ(backend->count(BackendOp::detail), 0u);
}

struct DetailFailure {
    const char* name;
    std::function<void(BlackBoxControllerTest&)> arrange;
    // Expected in detailError() of the report, or in error() of the whole console when access was
    // lost.
    QString message;
    bool accessLost;
};

class DetailFailureTest : public BlackBoxControllerTest, public ::testing::WithParamInterface<DetailFailure> {};

// An ordinary failure belongs to one report and leaves list and access alone. A lost grant is
// treated as in the list: it is retired, and the message moves to the console. After an ordinary
// failure the test reads the same report again to show that the failure is not permanent.
TEST_P(DetailFailureTest, ADetailFailureStaysWithItsReportUnlessAccessIsLost) {
    const DetailFailure& row = GetParam();
    listReports(2);
    activateConsole();
    row.arrange(*this);
    finish(controller->loadDetail(idOf(0)));

    EXPECT_FALSE(controller->detailLoading(idOf(0)));
    EXPECT_FALSE(controller->detailFor(idOf(0)));
    if (row.accessLost) {
        EXPECT_EQ(controller->error(), row.message);
        EXPECT_FALSE(controller->activated());
        EXPECT_FALSE(store->stored);
        EXPECT_FALSE(store->queue.empty()) << "retired";
        return;
    }
    EXPECT_EQ(controller->detailError(idOf(0)), row.message);
    EXPECT_FALSE(controller->error()) << "the list's message is untouched";
    EXPECT_TRUE(controller->activated());

    // A new read clears the report's message while it runs.
    backend->details.insert_or_assign(idOf(0), fakeDetails(backend->reports[0]));
    backend->steps.holdNext(BackendOp::detail);
    controller->loadDetail(idOf(0));
    // Checked before any posted work runs: the old message is removed by the call itself and not
    // by the answer.
    EXPECT_FALSE(controller->detailError(idOf(0)));
    FakeClock::drain();
    backend->steps.release(BackendOp::detail);
    FakeClock::drain();
    EXPECT_TRUE(controller->detailFor(idOf(0)));
}

// An answer is accepted only for the report that was asked for: details of report 1 arriving for
// report 0 count as a failure with the general sentence. The build is looked at for detail reads
// too, so a change there ends access as it does for the list.
INSTANTIATE_TEST_SUITE_P(
    Rows, DetailFailureTest,
    ::testing::Values(
        DetailFailure{"TimedOut",
                      [](BlackBoxControllerTest& t) {
                          t.backend->steps.failNext(BackendOp::detail, TimeoutException(QStringLiteral("20 s")));
                      },
                      kDetailFailed, false},
        DetailFailure{"NotStored",
                      [](BlackBoxControllerTest& t) {
                          t.backend->steps.failNext(BackendOp::detail, BlackBoxException(FakeBlackBoxBackend::kNoDetails));
                      },
                      FakeBlackBoxBackend::kNoDetails, false},
        DetailFailure{"AnotherReportAnswered",
                      [](BlackBoxControllerTest& t) {
                          t.backend->details.insert_or_assign(BlackBoxControllerTest::idOf(0), fakeDetails(fakeReport(BlackBoxControllerTest::idOf(1))));
                      },
                      kDetailFailed, false},
        DetailFailure{"RevokedAtTheService", [](BlackBoxControllerTest& t) { t.backend->revokeAll(); },
                      FakeBlackBoxBackend::kAccessRevoked, true},
        DetailFailure{"BuildChanged", [](BlackBoxControllerTest& t) { t.installed = kNewBuild; }, kCodeAgain, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct LateDetail {
    const char* name;
    // Happens while the read is held at the service and changes the state for which the answer was
    // requested.
    std::function<void(BlackBoxControllerTest&)> overtake;
    bool answerFails;
};

class LateDetailTest : public BlackBoxControllerTest, public ::testing::WithParamInterface<LateDetail> {};

// Starts a read, lets something overtake it and then releases the answer. The answer must leave no
// trace: no detail, no message and no loading mark. Access and error are recorded after the
// overtaking step, so a change made by the late answer itself would be noticed.
TEST_P(LateDetailTest, ADetailAnswerForAnEarlierStateIsDropped) {
    const LateDetail& row = GetParam();
    listReports(2);
    activateConsole();
    backend->steps.holdNext(BackendOp::detail);
    const auto reading = controller->loadDetail(idOf(0));
    FakeClock::drain();
    // Makes sure the request is really waiting at the service; otherwise there would be no late
    // answer to test.
    ASSERT_EQ(backend->steps.held(BackendOp::detail), 1u);
    row.overtake(*this);
    const bool activated = controller->activated();
    const auto error = controller->error();

    // An empty ErrorPtr lets the normal answer through, while a filled one makes the held step
    // fail with that error.
    backend->steps.release(BackendOp::detail,
                           row.answerFails ? ErrorPtr::make(TimeoutException(QStringLiteral("late"))) : ErrorPtr());
    finish(reading);
    EXPECT_FALSE(controller->detailFor(idOf(0)));
    EXPECT_FALSE(controller->detailError(idOf(0)));
    EXPECT_FALSE(controller->detailLoading(idOf(0)));
    EXPECT_EQ(controller->activated(), activated);
    EXPECT_EQ(controller->error(), error);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LateDetailTest,
    ::testing::Values(
        LateDetail{"AfterReinitialisation",
                   [](BlackBoxControllerTest& t) {
                       // Initialisation can run during the held read because details are read
                       // outside the gate. Access ends up active with the same grant, yet the
                       // answer is still dropped, so comparing grants would not be enough to
                       // recognise an outdated read.
                       BlackBoxControllerTest::finish(t.controller->initialize());
                       ASSERT_TRUE(t.controller->activated()) << "the same grant, read again";
                   },
                   false},
        LateDetail{"FailingAfterReinitialisation",
                   [](BlackBoxControllerTest& t) { BlackBoxControllerTest::finish(t.controller->initialize()); },
                   true},
        LateDetail{"AfterLossOfAccess",
                   [](BlackBoxControllerTest& t) {
                       t.backend->revokeAll();
                       BlackBoxControllerTest::finish(t.controller->refresh());
                       ASSERT_FALSE(t.controller->activated());
                   },
                   false},
        LateDetail{"AfterDispose", [](BlackBoxControllerTest& t) { t.controller->dispose(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The list read outlives dispose(), and its future still completes without an error. No
// announcement follows, and the reports remain as they were, still readable from the disposed
// controller.
TEST_F(BlackBoxControllerTest, AListAnswerAfterDisposeReachesNoOne) {
    listReports(2);
    activateConsole();
    backend->steps.holdNext(BackendOp::page);
    const auto reading = controller->refresh();
    FakeClock::drain();
    controller->dispose();
    notifications = 0;
    backend->reports.push_back(fakeReport(idOf(9)));
    backend->steps.release(BackendOp::page);
    finish(reading);
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(listedIds(), (std::vector{idOf(0), idOf(1)}));
}

// --- notifications --------------------------------------------------------------------------------

struct SwitchCase {
    const char* name;
    std::function<void(BlackBoxControllerTest&)> arrange;
    // Whether the call gets as far as the notifications; an unreadable build stops it before that.
    bool asked;
    bool on;
    // Expected in error(). A refusal or a failure of the native side is just an unchanged switch,
    // without a message.
    std::optional<QString> error;
};

class NotificationSwitchTest : public BlackBoxControllerTest, public ::testing::WithParamInterface<SwitchCase> {};

// Activation runs with notifications refused, which gives an active console with the switch off.
// The permission is then restored, so the row alone decides the outcome. Whatever happens, access
// stays and the gate opens again.
TEST_P(NotificationSwitchTest, EnablingAsksPermissionAndNeverFails) {
    const SwitchCase& row = GetParam();
    push->allowed = false;
    activateConsole();
    ASSERT_FALSE(controller->notificationsEnabled());
    push->allowed = true;
    // Activation has already tried to enable notifications once, so calls are counted from here.
    const std::size_t enables = push->count(PushOp::enable);
    row.arrange(*this);
    finish(controller->enableNotifications());
    EXPECT_EQ(controller->notificationsEnabled(), row.on);
    EXPECT_EQ(controller->error(), row.error);
    EXPECT_FALSE(controller->busy());
    EXPECT_TRUE(controller->activated());
    ASSERT_EQ(push->count(PushOp::enable), enables + (row.asked ? 1 : 0));
    if (row.asked) {
        EXPECT_EQ(push->calls().back().permission, BlackBoxPermission::request);
        EXPECT_EQ(push->calls().back().grant, store->stored);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NotificationSwitchTest,
    ::testing::Values(SwitchCase{"Allowed", [](BlackBoxControllerTest&) {}, true, true, std::nullopt},
                      SwitchCase{"Refused", [](BlackBoxControllerTest& t) { t.push->allowed = false; }, true, false,
                                 std::nullopt},
                      SwitchCase{"NativeSideFailing",
                                 [](BlackBoxControllerTest& t) {
                                     t.push->steps.failNext(PushOp::enable, StateError(QStringLiteral("denied")));
                                 },
                                 true, false, std::nullopt},
                      SwitchCase{"BuildUnreadable", [](BlackBoxControllerTest& t) { t.installed.reset(); }, false,
                                 false, kNotificationsFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// The grant belongs to 1.4.0+88 while 1.4.1+89 is now installed. Enabling reads the build first,
// notices the difference and runs an initialisation instead, which retires and revokes the old
// grant and shows the form without an error.
TEST_F(BlackBoxControllerTest, EnablingAfterABuildChangeInitialisesAgain) {
    activateConsole();
    const BlackBoxSession grant = *store->stored;
    const std::size_t enables = push->count(PushOp::enable);
    installed = kNewBuild;
    finish(controller->enableNotifications());
    EXPECT_EQ(push->count(PushOp::enable), enables) << "nothing enabled for the old build";
    EXPECT_EQ(controller->build(), kNewBuild);
    EXPECT_TRUE(controller->loaded());
    EXPECT_FALSE(controller->activated()) << "the form for the new build";
    EXPECT_FALSE(controller->error());
    EXPECT_EQ(backend->revoked(), std::vector{grant}) << "the old grant retired and revoked";
}

// A held refresh occupies the gate for the rest of the test. The calls that need the gate end
// immediately, without waiting for it and without queueing their work. That includes initialize():
// it joins a running initialisation, but not another kind of operation. Details do not need the
// gate and load normally.
TEST_F(BlackBoxControllerTest, NothingStartsWhileTheGateIsShut) {
    listReports(2);
    activateConsole();
    backend->steps.holdNext(BackendOp::page);
    controller->refresh();
    FakeClock::drain();
    ASSERT_TRUE(controller->busy());
    // The refresh has already been counted here, so equal numbers afterwards mean that none of the
    // ignored calls reached a fake.
    const std::size_t reads = backend->count(BackendOp::page);
    const std::size_t enables = push->count(PushOp::enable);
    const std::size_t loads = store->count(StoreOp::load);
    finish(controller->refresh());
    finish(controller->loadMore());
    finish(controller->enableNotifications());
    finish(controller->initialize());
    EXPECT_EQ(backend->count(BackendOp::page), reads);
    EXPECT_EQ(push->count(PushOp::enable), enables);
    EXPECT_EQ(store->count(StoreOp::load), loads);
    EXPECT_FALSE(controller->setReportKind(QStringLiteral("error")).hasError());
    EXPECT_EQ(controller->reportKind(), QStringLiteral("all"));
    finish(controller->loadDetail(idOf(0)));
    EXPECT_EQ(backend->count(BackendOp::detail), 1u) << "details are read outside the gate";
    EXPECT_TRUE(controller->detailFor(idOf(0)));
}

// --- open requests --------------------------------------------------------------------------------

TEST_F(BlackBoxControllerTest, OpenRequestsAreHeardUntilDispose) {
    controller->requestOpen();
    EXPECT_TRUE(controller->openRequested());
    EXPECT_EQ(notifications, 1);
    controller->consumeOpen();
    EXPECT_FALSE(controller->openRequested());
    EXPECT_EQ(notifications, 1) << "taking the request is not announced";

    controller->dispose();
    controller->requestOpen();
    EXPECT_FALSE(controller->openRequested());
    EXPECT_EQ(notifications, 1);
}

}  // namespace
}  // namespace quil
