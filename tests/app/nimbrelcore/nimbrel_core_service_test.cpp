/*
 * Drives NimbrelCoreService against a scripted FakeCoreLink and checks what it publishes, sends
 * and returns. The fixture builds a container around the fake link, reads the service from it and
 * records statuses through a subscription; the service's calls end in two scripted clients,
 * foreground for the in-process core and worker for the one a start brings up. A test queues
 * replies, errors or holds first, then runs a task to its end or starts it and lets it hang, and
 * finally compares recorded statuses, call counts and the last request. Time moves only when a
 * test advances the fake clock, so deadlines and reconnect delays are exact. A start needs options
 * accepted beforehand, which is why acceptOptions comes before it in the tests that expect it to
 * succeed.
 */
#include "app/nimbrelcore/nimbrel_core_service.h"

#include "app/core/app_info/environment.h"
#include "app/core/directories/app_directories.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/nimbrelcore/core_restart_signal.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"
#include "app/nimbrelcore/core_service_mode_parser.h"
#include "tests/support/async_test_util.h"
#include "tests/support/core_service_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_core_link.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace quil {
namespace {

using test::FakeCoreLink;

// Builds a core report. The state alone does not decide a start: STARTED succeeds with the default
// EMPTY or with ALREADY_STARTED, but STARTED with CREATE_SERVICE is a failure, as the table below
// shows.
ncore::CoreInfoResponse reply(ncore::CoreStates state, ncore::MessageType type = ncore::EMPTY,
                              const std::string& message = {}) {
    ncore::CoreInfoResponse response;
    response.set_corestate(state);
    response.set_messagetype(type);
    response.set_message(message);
    return response;
}

// Statuses are compared by their text, which carries alert and message where there are any. A
// stopped status with the alert startFailed therefore does not equal kStopped.
QStringList texts(const std::vector<CoreStatus>& statuses) {
    QStringList out;
    for (const auto& status : statuses) {
        out << status.toString();
    }
    return out;
}

const QString kStarting = CoreStatus::starting().toString();
const QString kStarted = CoreStatus::started().toString();
const QString kStopping = CoreStatus::stopping().toString();
const QString kStopped = CoreStatus::stopped().toString();

// Members are destroyed in reverse order of declaration, so the clock, the folder and the fake
// link outlive the container and the service that use them. Keep them declared first.
class NimbrelCoreServiceTest : public ::testing::Test {
protected:
    // The table tests call this again for each case after replacing core, so it first takes down
    // what an earlier call built. The overrides receive the link by value of the member at that
    // moment: a new FakeCoreLink has no effect until this has run.
    void SetUp() override {
        // Listenings go before the container they listen to.
        statusSubscription.cancel();
        restarts.cancel();
        statuses.clear();
        service.reset();
        container.reset();
        container = std::make_unique<Container>(ContainerOptions{
            .overrides = test::coreServiceOverrides(dir.path(), std::make_shared<test::InMemoryKeyValueStore>(), core),
            .scheduler = &clock});
        test::waitReady(container->future(appDirectoriesProvider));
        test::waitReady(container->future(sharedPreferencesProvider));
        service = container->read(nimbrelCoreServiceProvider);
        // The callback is empty because tests read the number itself through restartCount.
        restarts = container->listen(coreRestartSignalProvider, [](const int*, const int&) {});
    }

    // A new listener is handed the latest status straight away, so the list is cleared after
    // listening; without that, each expected sequence would have to begin with the status left by
    // init.
    void initAndWatch() {
        test::runTask(service->init());
        statusSubscription =
            service->watchStatus().listen([this](const CoreStatus& status) { statuses.push_back(status); });
        statuses.clear();
    }

    // Gives the service default options, which a start insists on. An ASSERT here leaves only this
    // helper, not the calling test, so after a failure the test runs on and its start fails as
    // well.
    void acceptOptions() {
        ASSERT_TRUE(test::runTask(service->changeOptions(SingboxConfigOption{})).has_value());
    }

    int restartCount() { return container->read(coreRestartSignalProvider); }

    test::FakeClock clock;
    QTemporaryDir dir;
    std::shared_ptr<FakeCoreLink> core = std::make_shared<FakeCoreLink>(&clock);
    std::unique_ptr<Container> container;
    std::shared_ptr<NimbrelCoreService> service;
    Subscription restarts;
    Subscription statusSubscription;
    std::vector<CoreStatus> statuses;
};

// ---- Start and stop: the status sequences ----

TEST_F(NimbrelCoreServiceTest, StartPublishesTheSequenceOfEachOutcome) {
    // One way a start can go. The script queues outcomes on the fake link, sequence is the full
    // list of published statuses in order, and failure is compared as a prefix of the error's
    // text.
    struct Case {
        const char* name;
        std::function<void(FakeCoreLink&)> script;
        QStringList sequence;
        // The failure's text form, or empty for success.
        QString failure;
    };
    // The text is put together from a fixed opening, the name of the message type and the core's
    // own words: START_SERVICE with "start inbound/tun: ..." gives this string. It serves as the
    // message of the alert in the "core lacks privilege" case.
    const QString privilegeText =
        QStringLiteral("failed to start core START_SERVICE start inbound/tun: tun interface: operation not permitted");
    const std::vector<Case> cases = {
        {"success", [](FakeCoreLink&) {}, {kStarting, kStarted}, {}},
        {"already started",
         [](FakeCoreLink& c) { c.worker->startScript.enqueueReply(reply(ncore::STARTED, ncore::ALREADY_STARTED)); },
         {kStarting, kStarted},
         {}},
        {"helper not approved",
         [](FakeCoreLink& c) {
             // The refusal's alert and message end up in the returned failure, while the published
             // status reads as a plain stopped. The stopping and stopped after it come from the
             // cleanup that follows a failed start.
             c.prepareOutcomes.push_back(CoreStatus::stopped(CoreAlert::requestVPNPermission, QStringLiteral("approve")));
         },
         {kStarting, kStopped, kStopping, kStopped},
         QStringLiteral("ConnectionFailure.missingVpnPermission(message: approve)")},
        {"prepare throws",
         [](FakeCoreLink& c) { c.prepareOutcomes.push_back(ErrorPtr::make(FormatException(QStringLiteral("Profile too large")))); },
         {kStarting, kStopping, kStopped},
         QStringLiteral("ConnectionFailure.unexpected(error: FormatException: Profile too large")},
        {"worker rejects options",
         [](FakeCoreLink& c) { c.worker->settingsScript.enqueueReply(reply(ncore::STOPPED, ncore::UNEXPECTED_ERROR)); },
         {kStarting, kStopping, kStopped},
         QStringLiteral("ConnectionFailure.unexpected(error: StateError: Worker rejected VPN settings")},
        {"start rpc fails",
         [](FakeCoreLink& c) { c.worker->startScript.enqueueGrpcError(GrpcError::kDeadlineExceeded, QStringLiteral("late")); },
         {kStarting, kStopping, kStopped},
         QStringLiteral("ConnectionFailure.unexpected(error: GrpcError (4 DEADLINE_EXCEEDED): late")},
        {"core denies",
         [](FakeCoreLink& c) {
             // Same state and message type as the next case, so only the wording separates them.
             // "permission denied" gives the requestVPNPermission alert and missingVpnPermission
             // with the full text.
             c.worker->startScript.enqueueReply(reply(ncore::STOPPED, ncore::START_SERVICE, "permission denied on tun interface"));
         },
         {kStarting,
          CoreStatus::stopped(CoreAlert::requestVPNPermission,
                              QStringLiteral("failed to start core START_SERVICE permission denied on tun interface"))
              .toString(),
          kStopping, kStopped},
         QStringLiteral("ConnectionFailure.missingVpnPermission(message: failed to start core START_SERVICE "
                        "permission denied on tun interface)")},
        {"core lacks privilege",
         [](FakeCoreLink& c) {
             // "operation not permitted" gives the startFailed alert instead, and the failure
             // becomes missingPrivilege, which carries no text. The core's words are then found
             // only in the published status.
             c.worker->startScript.enqueueReply(
                 reply(ncore::STOPPED, ncore::START_SERVICE, "start inbound/tun: tun interface: operation not permitted"));
         },
         {kStarting, CoreStatus::stopped(CoreAlert::startFailed, privilegeText).toString(), kStopping, kStopped},
         QStringLiteral("ConnectionFailure.missingPrivilege()")},
        {"started with another type",
         [](FakeCoreLink& c) { c.worker->startScript.enqueueReply(reply(ncore::STARTED, ncore::CREATE_SERVICE, "odd")); },
         {kStarting,
          CoreStatus::stopped(CoreAlert::startFailed, QStringLiteral("failed to start core CREATE_SERVICE odd")).toString(),
          kStopping, kStopped},
         QStringLiteral("ConnectionFailure.unexpected(error: startFailed - failed to start core CREATE_SERVICE odd")},
        {"refused and shutdown not confirmed",
         [](FakeCoreLink& c) {
             // Two things go wrong: the Start call fails, and the cleanup's shutdown is then
             // refused. Without a confirmed shutdown no stopped may be published, so the sequence
             // ends on stopping.
             c.worker->startScript.enqueueGrpcError(GrpcError::kUnavailable);
             c.stopOutcomes.push_back(false);
         },
         {kStarting, kStopping, kStopping},
         QStringLiteral("ConnectionFailure.unexpected(error: GrpcError (14 UNAVAILABLE)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new link and, through SetUp, a new container and service, so queued
        // outcomes and counters of one case cannot leak into the next.
        core = std::make_shared<FakeCoreLink>(&clock);
        SetUp();
        initAndWatch();
        acceptOptions();
        // The script runs after init and the accepted options, so what it queues is met by the
        // start. Queued earlier, an outcome could be used up by the preparation.
        c.script(*core);
        const auto result = test::runTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), false));
        EXPECT_EQ(texts(statuses), c.sequence);
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            // Only the beginning is compared, because several expected texts leave out the end of
            // the error, such as the closing bracket.
            EXPECT_TRUE(result.error().toString().startsWith(c.failure)) << qPrintable(result.error().toString());
        }
    }
}

// A refused shutdown must leave the status at stopping, and a second stop must still be able to
// finish the job. The start's own statuses are cleared first so that the lists hold the stops
// alone.
TEST_F(NimbrelCoreServiceTest, StopIsConfirmedOrStaysStopping) {
    initAndWatch();
    acceptOptions();
    ASSERT_TRUE(test::runTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), false)));
    statuses.clear();

    // A single refusal is queued, so the first stop fails and the second finds the queue empty and
    // is confirmed.
    core->stopOutcomes.push_back(false);
    auto refused = test::runTask(service->stop());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), QStringLiteral("Core did not confirm shutdown"));
    EXPECT_EQ(texts(statuses), (QStringList{kStopping}));
    // The worker is taken as stopped: its reports no longer reach the status.
    core->worker->coreInfoStream.add(reply(ncore::STARTED));
    test::FakeClock::drain();
    EXPECT_EQ(service->status(), CoreStatus::stopping());

    statuses.clear();
    EXPECT_TRUE(test::runTask(service->stop()).has_value());
    EXPECT_EQ(texts(statuses), (QStringList{kStopping, kStopped}));
    // The second stop asks the worker again rather than relying on the first request, hence two
    // calls. Only the confirmed one takes the worker channel away.
    EXPECT_EQ(core->worker->stopScript.callCount(), 2u);
    EXPECT_FALSE(core->hasWorkerChannel());
}

// The held Start call keeps the operation open while two stops and another start arrive. The stops
// have to wait, the second start has to fail at once, and after the release both stops finish on a
// single shutdown.
TEST_F(NimbrelCoreServiceTest, AStopRequestedDuringAStartWaitsForItAndConcurrentStopsShareOne) {
    initAndWatch();
    acceptOptions();
    core->worker->startScript.enqueueHold();
    auto starting = test::startTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), false));
    test::FakeClock::drain();
    auto firstStop = test::startTask(service->stop());
    auto secondStop = test::startTask(service->stop());
    test::FakeClock::drain();
    // Neither stop has touched the link yet: stopping now would pull the worker away under a start
    // that still waits for its answer.
    EXPECT_EQ(core->stopCalls, 0);
    EXPECT_FALSE(test::runTask(service->start(QStringLiteral("/p/2.json"), QStringLiteral("two"), false)).has_value());

    core->worker->startScript.releaseNext(reply(ncore::STARTED));
    EXPECT_TRUE(test::waitReady(starting).has_value());
    EXPECT_TRUE(test::waitReady(firstStop).has_value());
    EXPECT_TRUE(test::waitReady(secondStop).has_value());
    EXPECT_EQ(core->stopCalls, 1);
    // The running start is allowed to publish started before the shared stop publishes its pair.
    // Two separate stops would show up as stopping and stopped twice.
    EXPECT_EQ(texts(statuses), (QStringList{kStarting, kStarted, kStopping, kStopped}));
}

TEST_F(NimbrelCoreServiceTest, TheStartRefusesWhileAnotherRunsOrWhenItsCallerMovedOn) {
    initAndWatch();
    acceptOptions();
    // Not current at once: nothing at all happens.
    EXPECT_TRUE(test::runTask(service->start(QStringLiteral("/p"), QStringLiteral("n"), false,
                                             {.isCurrent = []() { return false; }}))
                    .has_value());
    // The call above returns success, not an error: a caller that has moved on is not told of a
    // failure, and no operation was opened on the link.
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(core->beginCalls, 0);

    // Overtaken after the operation opened: cancelled and cleaned up by a confirmed stop.
    int checks = 0;
    // The counter answers true for the first and second check and false from the third on, so the
    // caller goes stale partway through. The start has opened its operation by then but not yet
    // prepared a worker, and starting was not published. Adding or removing a check in the service
    // before that point shifts where this test cuts in.
    const auto result = test::runTask(service->start(QStringLiteral("/p"), QStringLiteral("n"), false,
                                                     {.isCurrent = [&checks]() { return ++checks < 3; }}));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().toString().contains(QStringLiteral("VPN start cancelled")));
    EXPECT_EQ(texts(statuses), (QStringList{kStopping, kStopped}));
    EXPECT_EQ(core->prepareCalls, 0);
    // The opened operation is closed although no worker was prepared for it; leaving it open would
    // outlast the cancelled start.
    EXPECT_EQ(core->closeCalls, 1);
}

// Starting while a worker runs stops that worker first. When its shutdown is refused, the new
// start fails before preparing anything, so two workers never run side by side; the single prepare
// call belongs to the first start.
TEST_F(NimbrelCoreServiceTest, APreviousWorkerMustConfirmItsShutdownBeforeANewStart) {
    initAndWatch();
    acceptOptions();
    ASSERT_TRUE(test::runTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), false)));
    core->stopOutcomes.push_back(false);
    const auto result = test::runTask(service->start(QStringLiteral("/p/2.json"), QStringLiteral("two"), false));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().toString().contains(QStringLiteral("Previous VPN worker did not confirm shutdown")));
    EXPECT_EQ(core->prepareCalls, 1);
}

// The missing options are noticed only after starting has been published, so the failure needs the
// usual cleanup pair. The worker's Start is not called at all.
TEST_F(NimbrelCoreServiceTest, WithoutAcceptedOptionsTheStartFailsAndIsCleanedUp) {
    initAndWatch();
    const auto result = test::runTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), false));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().toString().contains(QStringLiteral("VPN settings were not prepared")));
    EXPECT_EQ(texts(statuses), (QStringList{kStarting, kStopping, kStopped}));
    EXPECT_EQ(core->worker->startScript.callCount(), 0u);
}

TEST_F(NimbrelCoreServiceTest, OptionsAcceptedBeforeTheWorkerAreReplayedToItBeforeStart) {
    initAndWatch();
    SingboxConfigOption options;
    options.ipv6Mode = IPv6Mode::disable;
    ASSERT_TRUE(test::runTask(service->changeOptions(options)).has_value());
    // No worker exists yet, so accepting the options has reached the in-process core alone.
    EXPECT_EQ(core->worker->settingsScript.callCount(), 0u);

    // Holding the Start call freezes the operation after the replay, so the worker's requests can
    // be examined while the start is still running. With the answer outstanding, Start has been
    // called once and the options have been sent once.
    core->worker->startScript.enqueueHold();
    auto starting = test::startTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), true));
    test::FakeClock::drain();
    ASSERT_EQ(core->worker->startScript.callCount(), 1u);
    ASSERT_EQ(core->worker->settingsScript.callCount(), 1u);
    // The worker must get exactly the text the in-process core accepted. Comparing the two
    // requests, rather than a fixed string, keeps this valid when the options gain fields.
    EXPECT_EQ(core->worker->settingsScript.lastCall().request.nimbrelsettingsjson(),
              core->foreground->settingsScript.lastCall().request.nimbrelsettingsjson());
    // The worker's replay has a limit of 5 seconds, while a change of options sent to the
    // in-process core has 10.
    EXPECT_EQ(core->worker->settingsScript.lastCall().options.deadline, std::chrono::seconds(5));
    // Both worker streams are listened to before Start has answered, so log lines and status
    // reports from the start-up are not lost.
    EXPECT_EQ(core->worker->logStream.listenCount(), 1);
    EXPECT_EQ(core->worker->coreInfoStream.listenCount(), 1);
    const auto& request = core->worker->startScript.lastCall().request;
    EXPECT_EQ(request.configpath(), "/p/1.json");
    EXPECT_EQ(request.configname(), "one");
    EXPECT_TRUE(request.disablememorylimit());

    // Worker reports of an outcome are the start's own to publish; progress passes.
    core->worker->coreInfoStream.add(reply(ncore::STOPPED));
    core->worker->coreInfoStream.add(reply(ncore::STARTING));
    test::FakeClock::drain();
    core->worker->startScript.releaseNext(reply(ncore::STARTED));
    EXPECT_TRUE(test::waitReady(starting).has_value());
    // The first starting is published by the start itself and the second is the worker's report
    // passing through. The reported stopped is absent, and started comes from the answer to the
    // Start call.
    EXPECT_EQ(texts(statuses), (QStringList{kStarting, kStarting, kStarted}));
    // After the start both pass again.
    core->worker->coreInfoStream.add(reply(ncore::STOPPED));
    test::FakeClock::drain();
    EXPECT_EQ(service->status(), CoreStatus::stopped(std::nullopt, QString()));
}

// The native side reports the worker gone while its Start call is still open. The start has to
// fail because of that report, even though the call then answers STARTED.
TEST_F(NimbrelCoreServiceTest, AWorkerLostDuringTheStartFailsIt) {
    initAndWatch();
    acceptOptions();
    core->worker->startScript.enqueueHold();
    auto starting = test::startTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), false));
    test::FakeClock::drain();
    const auto lost = CoreStatus::stopped(CoreAlert::startService, QStringLiteral("gone"));
    core->emitNative(CoreStatus::stopping());
    core->emitNative(lost);
    test::FakeClock::drain();
    // The native stop is published at once, the stopped is left to the start.
    EXPECT_EQ(texts(statuses), (QStringList{kStarting, kStopping}));
    // The answer says STARTED on purpose: a start that trusted it alone would publish a running
    // VPN without a worker.
    core->worker->startScript.releaseNext(reply(ncore::STARTED));
    const auto result = test::waitReady(starting);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().toString().contains(QStringLiteral("Native VPN service stopped during startup")));
}

// ---- Options and parsing ----

TEST_F(NimbrelCoreServiceTest, OptionChangesRecoverTheInProcessCoreAndReachAConnectedWorker) {
    initAndWatch();
    SingboxConfigOption options;
    options.ipv6Mode = IPv6Mode::disable;
    options.remoteDnsDomainStrategy = DomainStrategy::preferIpv6;
    // One UNAVAILABLE answer is queued, so the first attempt fails, the in-process core is set up
    // again and the options are sent a second time. That makes two set-ups, counting the one from
    // init, and two settings calls.
    core->foreground->settingsScript.enqueueGrpcError(GrpcError::kUnavailable);
    ASSERT_TRUE(test::runTask(service->changeOptions(options)).has_value());
    EXPECT_EQ(core->setupCalls, 2);
    ASSERT_EQ(core->foreground->settingsScript.callCount(), 2u);
    const auto& call = core->foreground->settingsScript.lastCall();
    EXPECT_EQ(call.options.deadline, std::chrono::seconds(10));
    auto sent = nlohmann::ordered_json::parse(call.request.nimbrelsettingsjson());
    // The options asked for preferIpv6, but with IPv6 disabled the text sent to the core says
    // ipv4_only for both the remote and the direct DNS.
    EXPECT_EQ(sent["remote-dns-domain-strategy"], "ipv4_only");
    EXPECT_EQ(sent["direct-dns-domain-strategy"], "ipv4_only");

    ASSERT_TRUE(test::runTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), false)));
    options.ipv6Mode = IPv6Mode::enable;
    ASSERT_TRUE(test::runTask(service->changeOptions(options)).has_value());
    sent = nlohmann::ordered_json::parse(core->worker->settingsScript.lastCall().request.nimbrelsettingsjson());
    // With IPv6 enabled again the chosen strategy goes out unchanged, which shows that the earlier
    // override touched only the text sent and not the options themselves.
    EXPECT_EQ(sent["remote-dns-domain-strategy"], options.toJson()["remote-dns-domain-strategy"]);
    // One call is the replay during the start, the other the change just made to the connected
    // worker.
    EXPECT_EQ(core->worker->settingsScript.callCount(), 2u);

    // The state says STARTED, yet the message type makes this a refusal. A worker's refusal gives
    // a fixed text, whereas the in-process core's refusal below passes on its type and its words.
    core->worker->settingsScript.enqueueReply(reply(ncore::STARTED, ncore::ERROR_PARSING_CONFIG));
    EXPECT_EQ(test::runTask(service->changeOptions(options)).error(), QStringLiteral("Background core rejected settings"));
    core->foreground->settingsScript.enqueueReply(reply(ncore::STOPPED, ncore::ERROR_PARSING_CONFIG, "bad dns"));
    EXPECT_EQ(test::runTask(service->changeOptions(options)).error(), QStringLiteral("ERROR_PARSING_CONFIG bad dns"));

    // A worker that is gone answers UNAVAILABLE; once stopped that is no failure.
    core->worker->settingsScript.enqueueGrpcError(GrpcError::kUnavailable);
    EXPECT_EQ(test::runTask(service->changeOptions(options)).error(), QStringLiteral("Failed to apply VPN settings"));
    core->emitNative(CoreStatus::stopped());
    test::FakeClock::drain();
    core->worker->settingsScript.enqueueGrpcError(GrpcError::kUnavailable);
    EXPECT_TRUE(test::runTask(service->changeOptions(options)).has_value());
}

TEST_F(NimbrelCoreServiceTest, ModeParsingRetriesOnceWhenTheServiceWentAwayAndHidesTheCoresWords) {
    // One scripted answer, or two where a retry is expected. calls counts the parse requests
    // including the retry, and a code of -1 means the error is not a gRPC one and has no code to
    // check.
    struct Case {
        const char* name;
        std::function<void(test::FakeCoreClient&)> script;
        std::size_t calls;
        // Kind and message of the error, or empty kind for the content "{}".
        std::string_view kind;
        QString message;
        int code = -1;
    };
    ncore::ParseResponse ok;
    ok.set_content("{}");
    ncore::ParseResponse refused;
    refused.set_responsecode(ncommon::FAILED);
    refused.set_content("partial");
    // UNAVAILABLE is retried, and so is UNKNOWN when its message is the HTTP/2 reset; UNKNOWN with
    // other words and an exceeded deadline are not. When the retry fails too, its error is the one
    // reported: UNAVAILABLE followed by DEADLINE_EXCEEDED gives the text about time. The scripts
    // hold ok and refused by reference, so both must outlive the loop.
    const std::vector<Case> cases = {
        {"http2 reset", [&](auto& c) { c.parseScript.enqueueGrpcError(GrpcError::kUnknown, QStringLiteral("HTTP/2 reset")); c.parseScript.enqueueReply(ok); }, 2, {}, {}},
        {"retried and failing again", [](auto& c) { c.parseScript.enqueueGrpcError(GrpcError::kUnavailable); c.parseScript.enqueueGrpcError(GrpcError::kDeadlineExceeded); }, 2, "GrpcError", QStringLiteral("VPN configuration service did not respond in time"), GrpcError::kDeadlineExceeded},
        {"unknown other", [](auto& c) { c.parseScript.enqueueGrpcError(GrpcError::kUnknown, QStringLiteral("bad link")); }, 1, "GrpcError", QStringLiteral("Failed to prepare VPN mode"), GrpcError::kUnknown},
        {"deadline", [](auto& c) { c.parseScript.enqueueGrpcError(GrpcError::kDeadlineExceeded); }, 1, "GrpcError", QStringLiteral("VPN configuration service did not respond in time"), GrpcError::kDeadlineExceeded},
        {"refused", [&](auto& c) { c.parseScript.enqueueReply(refused); }, 1, "FormatException", QStringLiteral("Mode preparation failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core = std::make_shared<FakeCoreLink>(&clock);
        SetUp();
        test::runTask(service->init());
        c.script(*core->foreground);
        ErrorPtr error;
        QString content;
        // This call reports failure by throwing, unlike the calls that return a result to inspect.
        // The error is kept and checked after the block, so success and failure share the request
        // checks that follow.
        try {
            content = test::runTask(service->parseModeConfiguration(QStringLiteral("vless://x")));
        } catch (...) {
            error = ErrorPtr::current();
        }
        ASSERT_EQ(core->foreground->parseScript.callCount(), c.calls);
        EXPECT_EQ(core->foreground->parseScript.lastCall().request.content(), "vless://x");
        if (c.kind.empty()) {
            EXPECT_FALSE(error);
            EXPECT_EQ(content, QStringLiteral("{}"));
            // Init made one set-up and the retry another: the core is set up again before the
            // request is repeated.
            EXPECT_EQ(core->setupCalls, 2);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kindName(), c.kind);
        EXPECT_EQ(error->message(), c.message);
        // The cast to GrpcError is made only for rows that name a code; the refused row carries a
        // FormatException and leaves the code at -1.
        if (c.code >= 0) {
            EXPECT_EQ(error.as<GrpcError>()->code(), c.code);
        }
    }
}

TEST_F(NimbrelCoreServiceTest, ValidationParsesTheTemporaryFileIntoTheProfilePath) {
    test::runTask(service->init());
    ncore::ParseResponse refused;
    refused.set_responsecode(ncommon::FAILED);
    refused.set_message("no outbounds");
    // The four answers are used in the order queued, one for each validate call below. An empty
    // response counts as accepted, a refusal yields its code name and message, and the two gRPC
    // errors yield fixed texts. None of them causes a retry, which would use up the next answer
    // and shift the rest.
    auto& parse = core->foreground->parseScript;
    parse.enqueueReply({});
    parse.enqueueReply(refused);
    parse.enqueueGrpcError(GrpcError::kDeadlineExceeded);
    parse.enqueueGrpcError(3, QStringLiteral("invalid"));
    const auto validate = [this]() {
        return test::runTask(service->validateConfigByPath(QStringLiteral("/c/1.json"), QStringLiteral("/t/1.json")));
    };
    EXPECT_TRUE(validate().has_value());
    EXPECT_EQ(parse.lastCall().request.configpath(), "/c/1.json");
    EXPECT_EQ(parse.lastCall().request.temppath(), "/t/1.json");
    // The core reads the configuration from the temporary path, so the content field, which mode
    // parsing fills, stays empty here.
    EXPECT_TRUE(parse.lastCall().request.content().empty());
    EXPECT_EQ(validate().error(), QStringLiteral("FAILED no outbounds"));
    EXPECT_EQ(validate().error(), QStringLiteral("VPN configuration service did not respond in time"));
    EXPECT_EQ(validate().error(), QStringLiteral("Failed to validate VPN configuration"));
}

// UNAVAILABLE makes the validation set the core up again, and the gate keeps that set-up from
// ending. Only the time limit can then finish the validation, after 10 seconds on the fake clock.
TEST_F(NimbrelCoreServiceTest, RecoverySetUpIsBoundedByItsTimeLimit) {
    test::runTask(service->init());
    core->foreground->parseScript.enqueueGrpcError(GrpcError::kUnavailable);
    core->setupGate.emplace();
    auto validation = test::startTask(service->validateConfigByPath(QStringLiteral("/c"), QStringLiteral("/t")));
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(test::waitReady(validation).error(), QStringLiteral("VPN configuration service did not respond in time"));
    // The late set-up still ends, and joins nothing stale.
    core->setupGate->complete();
    core->setupGate.reset();
    test::FakeClock::drain();
    EXPECT_TRUE(test::runTask(service->setup()).has_value());
}

// ---- Foreground set-up ----

TEST_F(NimbrelCoreServiceTest, SetUpsInFlightAreSharedAndAnnouncedOnce) {
    // The gate holds the first set-up open so that the other two callers arrive while it runs.
    // They join it, which leaves one call to the link and, in spite of two inits, one restart
    // signal.
    core->setupGate.emplace();
    auto a = test::startTask(service->init());
    auto b = test::startTask(service->init());
    auto c = test::startTask(service->setup());
    test::FakeClock::drain();
    core->setupGate->complete();
    core->setupGate.reset();
    test::waitReady(a);
    test::waitReady(b);
    EXPECT_TRUE(test::waitReady(c).has_value());
    EXPECT_EQ(core->setupCalls, 1);
    EXPECT_EQ(restartCount(), 1);

    // A later set-up is a new one, announced again; `setup` itself never announces.
    test::runTask(service->init());
    EXPECT_EQ(core->setupCalls, 2);
    EXPECT_EQ(restartCount(), 2);
    EXPECT_TRUE(test::runTask(service->setup()).has_value());
    EXPECT_EQ(restartCount(), 2);
}

TEST_F(NimbrelCoreServiceTest, AFailedSetUpReportsStoppedAndDoesNotBlockTheNext) {
    // The listener is attached before init, because initAndWatch would clear the very status this
    // test looks for.
    statusSubscription =
        service->watchStatus().listen([this](const CoreStatus& status) { statuses.push_back(status); });
    // A text stands for a core that refuses, an ErrorPtr for a set-up that throws. The two are
    // used by init and the first setup call; the last setup call finds the queue empty and
    // succeeds.
    core->setupOutcomes.push_back(QStringLiteral("core refused"));
    core->setupOutcomes.push_back(ErrorPtr::make(StateError(QStringLiteral("no library"))));
    test::LogCapture logs;
    test::runTask(service->init());
    EXPECT_EQ(texts(statuses), (QStringList{kStopped}));
    EXPECT_TRUE(logs.contains(QStringLiteral("core refused")));
    // A set-up that failed sends no restart signal, so its listeners do not act on a core that is
    // not there.
    EXPECT_EQ(restartCount(), 0);
    const auto thrown = test::runTask(service->setup());
    ASSERT_FALSE(thrown.has_value());
    // The thrown error does not escape from setup; its text becomes the failure of the result.
    EXPECT_EQ(thrown.error(), QStringLiteral("StateError: no library"));
    EXPECT_TRUE(test::runTask(service->setup()).has_value());
    EXPECT_EQ(core->setupCalls, 3);
}

// The second listener joins after init and receives stopped at once, without the queue being
// drained. The first listener does not get that replay, as its list holds only the later starting.
TEST_F(NimbrelCoreServiceTest, TheStatusStreamReplaysTheLatestStatusToANewListener) {
    initAndWatch();
    std::vector<CoreStatus> late;
    auto subscription = service->watchStatus().listen([&late](const CoreStatus& s) { late.push_back(s); });
    EXPECT_EQ(texts(late), (QStringList{kStopped}));
    // Without a worker the status listener reads the in-process core.
    core->foreground->coreInfoStream.add(reply(ncore::STARTING));
    test::FakeClock::drain();
    EXPECT_EQ(texts(statuses), (QStringList{kStarting}));
}

// ---- Keyed listeners ----

TEST_F(NimbrelCoreServiceTest, CoreLogLinesReachTheLogAtTheMappedLevel) {
    test::LogCapture logs;
    initAndWatch();
    ncore::LogMessage message;
    // FATAL is logged as error and TRACE as info. A message of several lines becomes one record
    // per line, so the three lines here give three error records.
    message.set_level(ncore::FATAL);
    message.set_message("one\ntwo\nthree");
    core->foreground->logStream.add(message);
    message.set_level(ncore::TRACE);
    message.set_message("traced");
    core->foreground->logStream.add(message);
    const auto records = logs.records();
    std::vector<std::pair<QString, LogLevel>> lines;
    for (const auto& record : records) {
        // Other loggers may write during the capture as well, so only the service's own records
        // are compared.
        if (record.loggerName == QStringLiteral("NimbrelCoreService")) {
            lines.emplace_back(record.message, record.level);
        }
    }
    const std::vector<std::pair<QString, LogLevel>> expected = {
        {QStringLiteral("Nimbrel-core setup done"), LogLevel::info},
        {QStringLiteral("one"), LogLevel::error},
        {QStringLiteral("two"), LogLevel::error},
        {QStringLiteral("three"), LogLevel::error},
        {QStringLiteral("traced"), LogLevel::info},
    };
    EXPECT_EQ(lines, expected);
    // The service asks the core for the level WARNING. The fake stream delivers the TRACE message
    // regardless, which is how the mapping of lower levels can be tested at all.
    EXPECT_EQ(core->foreground->logStream.requests().back().level(), ncore::WARNING);
}

TEST_F(NimbrelCoreServiceTest, NativeStatusesAreActedOnOnceAndStopOnlyTheWorkersListeners) {
    initAndWatch();
    acceptOptions();
    ASSERT_TRUE(test::runTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), false)));
    statuses.clear();
    // The worker goes away and the native side reports it twice with the same status. The report
    // is published once, and both worker listeners end while the in-process log listener stays.
    core->dropWorker();
    const auto lost = CoreStatus::stopped(CoreAlert::startService, QStringLiteral("gone"));
    core->emitNative(lost);
    core->emitNative(lost);
    test::FakeClock::drain();
    EXPECT_EQ(texts(statuses), (QStringList{lost.toString()}));
    EXPECT_EQ(core->worker->logStream.activeListeners(), 0u);
    EXPECT_EQ(core->worker->coreInfoStream.activeListeners(), 0u);
    EXPECT_EQ(core->foreground->logStream.activeListeners(), 1u);
}

TEST_F(NimbrelCoreServiceTest, AFailedLogStreamEndsItsListenerWhileTheStatusStreamReconnects) {
    test::LogCapture logs;
    initAndWatch();
    // The log listener gives up after a stream error: its listen count stays at 1. The status
    // listener further down is treated differently, since the shown status would go stale without
    // it.
    core->foreground->logStream.failWithGrpc(GrpcError::kUnavailable, QStringLiteral("gone"));
    test::FakeClock::drain();
    EXPECT_TRUE(logs.contains(QStringLiteral("Stream error: GrpcError (14 UNAVAILABLE): gone")));
    EXPECT_EQ(core->foreground->logStream.listenCount(), 1);

    core->foreground->coreInfoStream.failWithGrpc(GrpcError::kUnavailable);
    test::FakeClock::drain();
    EXPECT_TRUE(logs.contains(QStringLiteral("Status observer interrupted; reconnecting")));
    // The reconnect waits exactly one second: at 999 milliseconds there is still one listen, and
    // one millisecond later there are two. The status added next proves that the new listen really
    // delivers.
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(core->foreground->coreInfoStream.listenCount(), 1);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(core->foreground->coreInfoStream.listenCount(), 2);
    core->foreground->coreInfoStream.add(reply(ncore::STARTING));
    test::FakeClock::drain();
    EXPECT_EQ(texts(statuses), (QStringList{kStarting}));
}

// A stop ends the worker's core, and its streams with it: that end is the stop's own doing and no
// error; the same end while the worker runs is one.
TEST_F(NimbrelCoreServiceTest, TheWorkersStreamsEndingWithItsStopAreNoError) {
    initAndWatch();
    acceptOptions();
    ASSERT_TRUE(test::runTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), false)));
    {
        test::LogCapture logs;
        // Holding the Stop call keeps the stop in progress, so both streams fail in the middle of
        // it and not after it has ended.
        core->worker->stopScript.enqueueHold();
        auto stopping = test::startTask(service->stop());
        test::FakeClock::drain();
        core->worker->logStream.failWithGrpc(GrpcError::kUnavailable, QStringLiteral("core closing"));
        core->worker->coreInfoStream.failWithGrpc(GrpcError::kUnavailable, QStringLiteral("core closing"));
        test::FakeClock::drain();
        core->worker->stopScript.releaseNext(ncore::CoreInfoResponse{});
        EXPECT_TRUE(test::waitReady(stopping).has_value());
        // No record may reach warning level while the worker is being stopped. The interruption of
        // the status stream is still logged, at a lower level.
        for (const LogRecord& record : logs.records()) {
            EXPECT_LT(record.level, LogLevel::warning) << record.message.toStdString();
        }
        EXPECT_TRUE(logs.contains(QStringLiteral("bgLogListener ended with the worker's stop: GrpcError (14 UNAVAILABLE): core closing")));
        EXPECT_TRUE(logs.contains(QStringLiteral("Status observer interrupted; reconnecting")));
    }

    test::LogCapture logs;
    ASSERT_TRUE(test::runTask(service->start(QStringLiteral("/p/1.json"), QStringLiteral("one"), false)));
    // The same error text as during the stop, this time with a running worker, and it is logged as
    // a stream error. So the service goes by whether a stop is under way, not by what the error
    // says.
    core->worker->logStream.failWithGrpc(GrpcError::kUnavailable, QStringLiteral("core closing"));
    test::FakeClock::drain();
    EXPECT_TRUE(logs.contains(QStringLiteral("Stream error: GrpcError (14 UNAVAILABLE): core closing")));
}

TEST_F(NimbrelCoreServiceTest, StatisticsNeedACore) {
    // The exception comes from the call itself, before there is a stream that could carry an
    // error.
    EXPECT_THROW(service->watchStats(), StateError);
    test::runTask(service->init());
    // The returned stream is not needed: the call alone sends the request, and without a worker it
    // goes to the in-process core.
    service->watchStats();
    EXPECT_EQ(core->foreground->systemInfoStream.requests().size(), 1u);
}

TEST(NimbrelCoreServiceStaticTest, FailedStopIntentRevisionReadsOnlyAVpnIntentFailure) {
    using json = nlohmann::ordered_json;
    // A revision comes out only if three things hold: the error is a PlatformException, its code
    // is VPN_INTENT, and its details are an object with a non-empty string under intentRevision.
    // Each row after the first breaks one of them, for example the number 7 or an array in place
    // of the object; the last has the right text but the wrong error type.
    const struct {
        ErrorPtr error;
        std::optional<QString> revision;
    } cases[] = {
        {ErrorPtr::make(PlatformException(QStringLiteral("VPN_INTENT"), std::nullopt, json{{"intentRevision", "r7"}})),
         QStringLiteral("r7")},
        {ErrorPtr::make(PlatformException(QStringLiteral("VPN_INTENT"), std::nullopt, json{{"intentRevision", ""}})),
         std::nullopt},
        {ErrorPtr::make(PlatformException(QStringLiteral("VPN_INTENT"), std::nullopt, json{{"intentRevision", 7}})),
         std::nullopt},
        {ErrorPtr::make(PlatformException(QStringLiteral("VPN_INTENT"), std::nullopt, json::array())), std::nullopt},
        {ErrorPtr::make(PlatformException(QStringLiteral("OTHER"), std::nullopt, json{{"intentRevision", "r7"}})),
         std::nullopt},
        {ErrorPtr::make(StateError(QStringLiteral("VPN_INTENT"))), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NimbrelCoreService::failedStopIntentRevision(c.error), c.revision);
    }
}

}  // namespace
}  // namespace quil

namespace quil {
namespace {

// Shows that the parser provider and parseNativeModeUri both end in the core service, because
// their requests arrive at the in-process core's parse script. The second answer differs from the
// first, so a result kept from the earlier call would be noticed.
TEST_F(NimbrelCoreServiceTest, TheBuildersParserIsTheCoreService) {
    test::runTask(service->init());
    ncore::ParseResponse ok;
    ok.set_content(R"({"outbounds":[]})");
    core->foreground->parseScript.enqueueReply(ok);
    auto parser = container->read(modeConfigurationParserProvider);
    EXPECT_EQ(test::runTask(parser->parseModeConfiguration(QStringLiteral("vless://y"))),
              QStringLiteral(R"({"outbounds":[]})"));
    EXPECT_EQ(core->foreground->parseScript.lastCall().request.content(), "vless://y");

    ok.set_content(R"({"outbounds":[{"type":"direct"}]})");
    core->foreground->parseScript.enqueueReply(ok);
    EXPECT_EQ(test::runTask(parseNativeModeUri(*container, QStringLiteral("vless://z"))),
              QStringLiteral(R"({"outbounds":[{"type":"direct"}]})"));
    EXPECT_EQ(core->foreground->parseScript.lastCall().request.content(), "vless://z");
}

}  // namespace
}  // namespace quil
