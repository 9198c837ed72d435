/*
 * Checks when IosUpdateController fetches a published release, when it answers without a request,
 * and which release it keeps. A check reads the installed version and build, asks the policy for
 * the document and keeps the release if it is newer; the returned bool tells whether the check had
 * an answer, not whether there is an update. The first fixture holds each fetch open until the
 * test answers or fails it, so calls can be overlapped on purpose. The second runs the same
 * controller over ReleasePolicyRig, where a stored document can stand in for an unreachable
 * service.
 */
#include "app/quil/domain/ios_update_controller.h"

#include "app/quil/data/release_policy_loader.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/release_policy_document.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/qt_printers.h"
#include "tests/support/release_policy_rig.h"

#include <gtest/gtest.h>

#include <deque>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;

// The fixture registers its answers under this name and the policy calls by it, so both must use
// the same constant.
const QString kAccessChannel = QStringLiteral("local.tarsen.quilvpn/access");

// A free coroutine with a parameter by value: the coroutine frame owns the copy. A capturing
// lambda that was itself a coroutine would read its captures from the lambda object, which may be
// gone by then.
QCoro::Task<AppInfoEntity> readyInfo(AppInfoEntity info) {
    co_return info;
}

QCoro::Task<Json> readyDocument(Json document) {
    co_return document;
}

// Documents the loader hands out: each fetch waits until the test answers it, unless the test
// set a document to answer at once.
struct ScriptedLoader {
    // One link for each fetch, in order. Its size is how the tests count requests, so it is not
    // cleared between checks.
    std::vector<QString> links;
    std::deque<Completer<Json>> waiting;
    std::optional<Json> atOnce;

    // The returned function holds this loader by pointer, so the loader must outlive every policy
    // it is given to.
    AppleReleasePolicy::Loader function() {
        return [this](QString link) {
            links.push_back(std::move(link));
            if (atOnce) {
                return readyDocument(*atOnce);
            }
            waiting.emplace_back();
            return waiting.back().future().task();
        };
    }
    // Completing only makes the result available; the drain lets the check go on to its end, or to
    // its next fetch, before this returns.
    void answer(Json document) {
        if (auto next = takeWaiting()) {
            next->complete(std::move(document));
        }
        FakeClock::drain();
    }
    // The same path as answer(), but the fetch ends with a refused connection instead of a
    // document.
    void fail() {
        if (auto next = takeWaiting()) {
            next->fail(SocketException(QStringLiteral("Connection refused"), ECONNREFUSED));
        }
        FakeClock::drain();
    }
    // Takes the oldest fetch. It leaves the queue before it is completed, so a fetch that starts
    // as a result is queued as a new one. With an empty queue the test is marked failed and
    // nothing is returned, since front() on an empty deque is undefined.
    std::optional<Completer<Json>> takeWaiting() {
        if (waiting.empty()) {
            ADD_FAILURE() << "no fetch is waiting for an answer";
            return std::nullopt;
        }
        auto next = waiting.front();
        waiting.pop_front();
        return next;
    }
};

// The checker over a real policy and backend, with the loader scripted and the host's store a
// stateful fake: what "saveUpdatePolicy" stored, "loadUpdatePolicy" answers.
class IosUpdateControllerTest : public ::testing::Test {
protected:
    // An empty store answers with JSON null. Both handlers work on the same stored string, so a
    // document saved by one check can be loaded by a later one, even through another controller of
    // the same test.
    IosUpdateControllerTest() {
        host.respond(kAccessChannel, QStringLiteral("loadUpdatePolicy"),
                     [this](const Json&) { return stored ? Json(*stored) : Json(); });
        host.respond(kAccessChannel, QStringLiteral("saveUpdatePolicy"), [this](const Json& text) {
            stored = text.get<std::string>();
            return Json();
        });
    }

    // Each call builds a new policy, backend and checker, while the host, the loader, the stored
    // document and app are shared. The backend's lambda reads app at the time of the check, so a
    // test can change the installed version between two checks.
    std::unique_ptr<IosUpdateController> controller() {
        auto policy = std::make_shared<AppleReleasePolicy>(MethodChannel(kAccessChannel, host, clock),
                                                           loader.function());
        auto backend = std::make_unique<PublishedMacPolicyBackend>(
            [this]() { return readyInfo(app); }, std::move(policy), ReleasePolicyLoader::endpoint());
        auto checker = std::make_unique<IosUpdateController>(std::move(backend), clock);
        m_listening.push_back(checker->addListener([this]() { ++notifications; }));
        return checker;
    }

    // Starts a check and lets it run until it waits for the loader (or ends).
    SharedFuture<bool> start(IosUpdateController& checker, UpdateCheckKind kind = UpdateCheckKind::automatic) {
        // Without the drain the check might not have reached the loader yet, and the counts of
        // links and notifications that follow would come too early.
        auto future = test::startTask(checker.check(kind));
        FakeClock::drain();
        return future;
    }
    // A whole check whose fetch answers `document`.
    bool checkWith(IosUpdateController& checker, const Json& document,
                   UpdateCheckKind kind = UpdateCheckKind::automatic) {
        // A check that rests or fails early is ready without a fetch. The document is then left
        // unused, because answer() would report that nobody waits for it.
        auto future = start(checker, kind);
        if (!future.isReady()) {
            loader.answer(document);
        }
        return test::waitReady(future);
    }

    FakeClock clock;
    test::FakeNativeHost host{clock};
    ScriptedLoader loader;
    std::optional<std::string> stored;
    AppInfoEntity app{.version = QStringLiteral("1.4.2"), .buildNumber = QStringLiteral("57")};
    int notifications = 0;

private:
    // These outlive the checkers, which are locals of the tests.
    std::vector<Subscription> m_listening;
};

TEST_F(IosUpdateControllerTest, KeepsOnlyAReleaseNewerThanTheInstalledVersion) {
    const struct {
        const char* installed;
        const char* published;
        bool kept;
        const char* display;
    } cases[] = {
        {"1.4.2+57", "1.4.2", false, "1.4.2"},
        {"1.4.2", "1.4.3", true, "1.4.2"},
        {"1.4.9", "1.4.10", true, "1.4.9"},
        {"1.4.10", "1.4.9", false, "1.4.10"},
        {"0.9.0", "0.9.1", true, "0.9"},
        {"0.9.0", "0.9.0", false, "0.9"},
        {"1.4.2-beta", "9.9.9", false, "1.4.2-beta"},  // nothing to compare with
    };
    // A new checker for each row has no earlier success to rest on, so each row fetches although
    // the clock stands still. The check returns true for rows that keep nothing as well: an older
    // or equal release is still an answer.
    for (const auto& row : cases) {
        app.version = QString::fromUtf8(row.installed);
        auto checker = controller();
        EXPECT_TRUE(checkWith(*checker, test::releasePolicyDocument(row.published))) << row.installed;
        EXPECT_EQ(checker->release().has_value(), row.kept) << row.installed << " against " << row.published;
        EXPECT_EQ(checker->installedVersion(), QString::fromUtf8(row.display));
        EXPECT_EQ(checker->installedBuild(), 57);
    }
}

TEST_F(IosUpdateControllerTest, AKeptReleaseCarriesItsMinimumSupportedBuild) {
    auto checker = controller();
    ASSERT_TRUE(checkWith(*checker, test::releasePolicyDocument("1.5.0", 60)));
    ASSERT_TRUE(checker->release());
    EXPECT_EQ(checker->release()->version(), QStringLiteral("1.5.0"));
    EXPECT_EQ(checker->release()->notes(), QStringLiteral("Что нового в 1.5.0"));
    // The document demands build 60 and 57 is installed.
    EXPECT_GT(checker->release()->minSupportedCode(), checker->installedBuild());

    // The check has to be manual: the clock has not moved since the last success, so an automatic
    // one would rest and leave 1.5.0 in place.
    ASSERT_TRUE(checkWith(*checker, test::releasePolicyDocument("1.4.2", 60), UpdateCheckKind::manual));
    EXPECT_EQ(checker->release(), std::nullopt) << "the installed version demands nothing of its build";
}

TEST_F(IosUpdateControllerTest, ListenersHearTheStartAndTheEnd) {
    auto checker = controller();
    auto first = start(*checker);
    EXPECT_EQ(notifications, 1) << "told when it starts";
    loader.answer(test::releasePolicyDocument("1.5.0"));
    EXPECT_TRUE(test::waitReady(first));
    EXPECT_EQ(notifications, 2);

    // This build number is not a number, so the check fails before it fetches and needs no answer
    // from the loader. Its start and its end still add two notifications.
    app.buildNumber = QStringLiteral("x");
    EXPECT_FALSE(test::waitReady(start(*checker, UpdateCheckKind::manual)));
    EXPECT_EQ(notifications, 4) << "a failed check is told as well";

    // The first success still holds back automatic checks; the failed manual one in between did
    // not cancel it.
    app.buildNumber = QStringLiteral("57");
    EXPECT_TRUE(test::waitReady(start(*checker)));
    EXPECT_EQ(notifications, 4) << "a throttled check is no check";
}

TEST_F(IosUpdateControllerTest, TwoAutomaticCallsShareOneFetch) {
    auto checker = controller();
    auto first = start(*checker);
    // Joins the check in progress. Both calls together cause one link and two notifications, not
    // two and four.
    auto second = start(*checker);
    EXPECT_EQ(loader.links.size(), 1u);
    EXPECT_EQ(loader.links.front(), ReleasePolicyLoader::endpoint());
    loader.answer(test::releasePolicyDocument("1.5.0"));
    EXPECT_TRUE(test::waitReady(first));
    EXPECT_TRUE(test::waitReady(second));
    EXPECT_EQ(loader.links.size(), 1u);
    EXPECT_EQ(notifications, 2);

    // Joined the same way when the fetch fails: the release known before answers both.
    clock.advance(6h);
    auto failing = start(*checker);
    auto joining = start(*checker);
    // Only one fetch is waiting, so a single failure ends both calls.
    loader.fail();
    EXPECT_TRUE(test::waitReady(failing)) << "the release fetched before still answers";
    EXPECT_TRUE(test::waitReady(joining));
    EXPECT_EQ(loader.links.size(), 2u);
}

TEST_F(IosUpdateControllerTest, AManualCallDuringACheckRunsItsOwnAfterIt) {
    auto checker = controller();
    auto automatic = start(*checker);
    auto manual = start(*checker, UpdateCheckKind::manual);
    EXPECT_EQ(loader.links.size(), 1u) << "the manual check waits for the running one";
    // By the time this returns, the automatic check has ended and the manual one has started its
    // own fetch. That gives two links, and the second answer below goes to the manual check.
    loader.answer(test::releasePolicyDocument("1.5.0"));
    EXPECT_TRUE(test::waitReady(automatic));
    EXPECT_FALSE(manual.isReady());
    ASSERT_EQ(loader.links.size(), 2u) << "then fetches what the service says now";
    loader.answer(test::releasePolicyDocument("1.6.0"));
    EXPECT_TRUE(test::waitReady(manual));
    EXPECT_EQ(checker->release()->version(), QStringLiteral("1.6.0"));
}

TEST_F(IosUpdateControllerTest, AutomaticChecksRestForSixHoursAfterASuccess) {
    auto checker = controller();
    ASSERT_TRUE(checkWith(*checker, test::releasePolicyDocument("1.5.0")));
    clock.advance(5h);
    EXPECT_TRUE(test::waitReady(start(*checker))) << "answered without a request";
    EXPECT_EQ(loader.links.size(), 1u);

    auto manual = start(*checker, UpdateCheckKind::manual);
    EXPECT_EQ(loader.links.size(), 2u) << "the user's check always runs";
    loader.answer(test::releasePolicyDocument("1.6.0"));
    EXPECT_TRUE(test::waitReady(manual));

    // The manual check succeeded at 5h, so this is 11h less 1ms. Counted from the first success
    // the rest would be long over; counted from the manual one, 1ms is missing. At exactly six
    // hours the next check is due.
    clock.advance(6h - 1ms);
    EXPECT_TRUE(test::waitReady(start(*checker)));
    EXPECT_EQ(loader.links.size(), 2u) << "counted from the last success, the manual one";
    clock.advance(1ms);
    auto due = start(*checker);
    EXPECT_EQ(loader.links.size(), 3u);
    loader.answer(test::releasePolicyDocument("1.6.0"));
    EXPECT_TRUE(test::waitReady(due));
}

TEST_F(IosUpdateControllerTest, TheWallClockDoesNotMoveTheThrottle) {
    auto checker = controller();
    ASSERT_TRUE(checkWith(*checker, test::releasePolicyDocument("1.5.0")));
    // Moves only the time of day. The throttle has to measure elapsed time, which advance() moves,
    // or a year's jump would count as six hours passed.
    clock.setWallTime(clock.now() + std::chrono::days(365));
    EXPECT_TRUE(test::waitReady(start(*checker)));
    EXPECT_EQ(loader.links.size(), 1u) << "a clock set forward does not end the rest";

    // Now 35 days before the start. If the throttle subtracted times of day, the difference would
    // be negative and checks would rest for weeks.
    clock.setWallTime(clock.now() - std::chrono::days(400));
    clock.advance(6h - 1ms);
    EXPECT_TRUE(test::waitReady(start(*checker)));
    EXPECT_EQ(loader.links.size(), 1u);
    clock.advance(1ms);
    auto due = start(*checker);
    EXPECT_EQ(loader.links.size(), 2u) << "a clock set back does not silence the checks";
    loader.answer(test::releasePolicyDocument("1.5.0"));
    EXPECT_TRUE(test::waitReady(due));
}

TEST_F(IosUpdateControllerTest, AFailedCheckKeepsTheReleaseAndDoesNotRest) {
    auto checker = controller();
    ASSERT_TRUE(checkWith(*checker, test::releasePolicyDocument("1.5.0")));
    clock.advance(6h);

    // The rest is over, so this check does run. "57.1" is not a whole number, and the check ends
    // before the loader is asked.
    app.buildNumber = QStringLiteral("57.1");
    EXPECT_FALSE(test::waitReady(start(*checker)));
    EXPECT_EQ(checker->release()->version(), QStringLiteral("1.5.0")) << "left as it was";
    EXPECT_EQ(checker->installedBuild(), 57);
    EXPECT_EQ(loader.links.size(), 1u) << "nothing fetched without the installed version";

    // No time has passed since the failure. Had it counted as a check, this call would rest;
    // instead it fetches at once.
    app.buildNumber = QStringLiteral("58");
    auto retried = start(*checker);
    EXPECT_EQ(loader.links.size(), 2u) << "a failure does not count for the rest";
    loader.answer(test::releasePolicyDocument("1.5.0"));
    EXPECT_TRUE(test::waitReady(retried));
}

TEST_F(IosUpdateControllerTest, TheInstalledVersionIsKeptEvenWhenTheFetchFails) {
    // The display version loses "+3" and then the zero patch, giving 0.9. The build comes from
    // buildNumber, which is 57, and not from the suffix.
    app.version = QStringLiteral("0.9.0+3");
    auto checker = controller();
    auto check = start(*checker);
    loader.fail();
    EXPECT_FALSE(test::waitReady(check)) << "nothing known, nothing fetched";
    EXPECT_EQ(checker->installedVersion(), QStringLiteral("0.9"));
    EXPECT_EQ(checker->installedBuild(), 57);
    EXPECT_EQ(checker->release(), std::nullopt);
}

TEST_F(IosUpdateControllerTest, DisposeDropsTheRunningCheck) {
    auto checker = controller();
    ASSERT_TRUE(checkWith(*checker, test::releasePolicyDocument("1.5.0")));
    auto running = start(*checker, UpdateCheckKind::manual);
    // Queued behind the running check, so it has not fetched: the first check and the running one
    // account for the two links.
    auto waiting = start(*checker, UpdateCheckKind::manual);
    checker->dispose();
    // The fetch was already under way and still gets its document, but the disposed checker must
    // not take 1.6.0 from it.
    loader.answer(test::releasePolicyDocument("1.6.0"));
    EXPECT_FALSE(test::waitReady(running));
    EXPECT_FALSE(test::waitReady(waiting)) << "no check of its own after dispose";
    EXPECT_EQ(loader.links.size(), 2u);
    EXPECT_EQ(checker->release()->version(), QStringLiteral("1.5.0")) << "left as it was";
    EXPECT_FALSE(test::waitReady(start(*checker, UpdateCheckKind::manual)));
    EXPECT_EQ(loader.links.size(), 2u);
}

TEST_F(IosUpdateControllerTest, ACheckOutlivesItsChecker) {
    auto checker = controller();
    auto running = start(*checker);
    // The checker is destroyed while its check waits for the loader. When the answer comes, the
    // check must end with false and without touching the destroyed object.
    checker.reset();
    loader.answer(test::releasePolicyDocument("1.5.0"));
    EXPECT_FALSE(test::waitReady(running));
}

// The checker over the host's real store and the service's stand-in origin.
class IosUpdateControllerStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<IosUpdateController> controller() {
        auto backend = std::make_unique<PublishedMacPolicyBackend>(
            []() {
                return readyInfo(AppInfoEntity{.version = QStringLiteral("1.4.2"), .buildNumber = QStringLiteral("57")});
            },
            rig.policy(), ReleasePolicyLoader::endpoint());
        return std::make_unique<IosUpdateController>(std::move(backend), rig.clock);
    }

    // Owns the clock and the store that the checkers use, and outlives them because they are
    // locals of the tests.
    test::ReleasePolicyRig rig;
};

TEST_F(IosUpdateControllerStoreTest, AStoredReleaseAnswersWhileTheServiceIsUnreachable) {
    rig.store(test::releasePolicyDocument("1.5.0", 60).dump());
    rig.cutOff();
    auto checker = controller();
    EXPECT_TRUE(test::runTask(checker->check()));
    ASSERT_TRUE(checker->release());
    EXPECT_EQ(checker->release()->minSupportedCode(), 60);
    // One client was made, so the service was tried before the stored document answered.
    EXPECT_EQ(rig.clientsMade(), 1u);

    EXPECT_TRUE(test::runTask(checker->check())) << "counted as a success: the next one rests";
    EXPECT_EQ(rig.clientsMade(), 1u);
}

TEST_F(IosUpdateControllerStoreTest, ADisposedCheckerFetchesNothingMore) {
    rig.store(test::releasePolicyDocument("1.5.0", 60).dump());
    auto checker = controller();
    // Nothing is drained between the start and dispose(), so the check is stopped before it gets
    // as far as a fetch.
    auto running = test::startTask(checker->check(UpdateCheckKind::manual));
    checker->dispose();
    EXPECT_FALSE(test::waitReady(running));
    EXPECT_EQ(rig.clientsMade(), 0u) << "the check in flight ends without a fetch";
}

TEST_F(IosUpdateControllerStoreTest, AStoredDocumentWithoutAReleaseIsNoAnswer) {
    // The stored text parses but holds no release, so with the service cut off there is nothing to
    // answer with. Both checks fail, and each tries the service once, which makes two clients.
    rig.store(R"({"schema":1,"release":null})");
    rig.cutOff();
    auto checker = controller();
    EXPECT_FALSE(test::runTask(checker->check()));
    EXPECT_FALSE(test::runTask(checker->check())) << "a failure does not rest";
    EXPECT_EQ(rig.clientsMade(), 2u);
}

}  // namespace
}  // namespace quil
