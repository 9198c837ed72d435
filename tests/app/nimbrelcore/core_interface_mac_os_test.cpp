/*
 * Drives the macOS core interface against a fake helper, core library, RPC factory and clock, and
 * checks how it gains, keeps and gives up a background worker. A connection asks the helper to
 * "register", sends the profile with "prepare", then says hello over mutual TLS on the port from
 * the reply; a stop goes through "shutdown". The tests change a helper answer or send a notice,
 * then look at the result, the emitted statuses, the helper call counts and whether the worker
 * channel is still held. That held channel links the cases: until a stop is confirmed or the
 * session is lost, a new connection is refused, so tests that connect repeatedly must stop in
 * between. Timeouts and retries run on the fake clock, which moves when a test advances it.
 */
#include "app/nimbrelcore/core_interface_mac_os.h"

#include "app/core/error/app_error.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/nimbrelcore/mac_worker_lifecycle.h"
#include "app/nimbrelcore/nimbrel_core_loader.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_core_library.h"
#include "tests/support/fake_core_rpc_factory.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_certificate.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

namespace quil {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::FakeCoreLibrary;

const QString kHelper = QString::fromLatin1(CoreInterfaceMacOS::kHelperChannel);
const std::string kSession = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
// Accepted paths lie directly under this folder, in one folder named after the session.
const std::string kFolder = "/var/lib/local.tarsen.quilvpn.helper/";

std::string sessionPath(const std::string& session = kSession) {
    return kFolder + session + "/profile.json";
}

// The helper's "prepare" reply: the session document as UTF-8 JSON bytes.
ordered_json sessionReply(ordered_json document) {
    // dump() throws on text that is not valid UTF-8, so the test for broken bytes builds its
    // binary by hand instead of using this function.
    const std::string text = document.dump();
    return ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// STARTED with the type EMPTY and no message is the clean start; the tests vary the state and the
// type to get the others.
ncore::CoreInfoResponse coreInfo(ncore::CoreStates state, ncore::MessageType type,
                                 std::string message = {}) {
    ncore::CoreInfoResponse response;
    response.set_corestate(state);
    response.set_messagetype(type);
    response.set_message(std::move(message));
    return response;
}

class CoreInterfaceMacOSTest : public testing::Test {
protected:
    void SetUp() override {
        // The fake library is reached through static functions, so anything a previous test left
        // in it has to be cleared first.
        FakeCoreLibrary::reset();
        m_native.answer(kHelper, QStringLiteral("register"), {{"approved", true}, {"status", 1}});
        m_native.answer(kHelper, QStringLiteral("openApproval"), true);
        m_native.answer(kHelper, QStringLiteral("shutdown"), true);
        m_native.answer(kHelper, QStringLiteral("activateNetwork"), true);
        answerPrepare(document());
        ASSERT_TRUE(m_folder.isValid());
        writeProfile(100);
        // Subscribed before the test body runs, so m_emitted holds each status from the first
        // connection on.
        m_statuses = std::make_unique<Subscription>(m_core->nativeStatus().listen(
            [this](const CoreStatus& status) { m_emitted.push_back(status); }));
    }

    // The defaults form a valid session. Path and session id are separate arguments so that a test
    // can make them disagree.
    ordered_json document(int port = 40000, std::string path = sessionPath(),
                          std::string session = kSession) {
        return {{"port", port},
                {"configPath", std::move(path)},
                {"sessionID", std::move(session)},
                {"certificate", m_server.certificatePem}};
    }
    void answerPrepare(const ordered_json& document) {
        answer("prepare", sessionReply(document));
    }
    // The helper answers `method` like this from now on.
    void answer(const char* method, ordered_json value, Duration delay = Duration(0)) {
        // Scripted answers add up: a failure followed by an answer is served in that order. The
        // old ones are dropped so that the new one applies at once.
        forget(method);
        m_native.answer(kHelper, QString::fromLatin1(method), std::move(value), delay);
    }
    void forget(const char* method) { m_native.forget(kHelper, QString::fromLatin1(method)); }
    void writeProfile(qint64 size) {
        QFile file(profilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The write is checked for its full length because the size limit tests depend on the
        // exact byte count.
        ASSERT_EQ(file.write(QByteArray(size, 'x')), size);
    }
    QString profilePath() const { return m_folder.filePath(QStringLiteral("profile.json")); }

    // The folders stay empty because the fake library needs none; an empty result is success.
    QString setUpForeground() { return test::runTask(m_core->setup({}, false)); }
    CoreStatus setupBackground() { return test::runTask(m_core->setupBackground(profilePath())); }
    std::size_t helperCalls(const char* method) const {
        return m_native.calls(kHelper, QString::fromLatin1(method)).size();
    }
    // The client on the newest mutual TLS channel. Call it only after a setup that opened one,
    // since back() on an empty list is undefined.
    std::shared_ptr<test::FakeCoreClient> workerClient() const {
        return m_rpc.clientOn(m_rpc.mutualTlsChannels().back());
    }
    // Lets the app's handler of the helper channel receive a call, as the native side sends it.
    void notify(const char* method, ordered_json argument = nullptr) {
        test::runTask(m_native.callApp(kHelper, QString::fromLatin1(method), std::move(argument)));
        // Lets follow-up work that the handler has queued run before the test looks at the
        // results. The clock does not move here, so delayed answers and retries still wait for an
        // advance.
        test::FakeClock::drain();
    }

    test::FakeClock m_clock;
    test::FakeNativeHost m_native{m_clock};
    test::FakeCoreRpcFactory m_rpc{&m_clock};
    NimbrelCoreLoader m_loader{FakeCoreLibrary::opener()};
    test::TestCertificate m_server = test::TestCertificate::server();
    QTemporaryDir m_folder;
    // Built from the fakes above, so it must stay below them in this list.
    std::shared_ptr<CoreInterfaceMacOS> m_core =
        std::make_shared<CoreInterfaceMacOS>(m_native, m_clock, m_clock, m_loader, m_rpc);
    std::vector<CoreStatus> m_emitted;
    // Declared after m_emitted and so destroyed before it: the listener writes to that vector.
    std::unique_ptr<Subscription> m_statuses;
};

TEST_F(CoreInterfaceMacOSTest, PrepareConnectsTheBackgroundClientToTheWorker) {
    ASSERT_EQ(setUpForeground(), QString());
    const auto foreground = m_core->fgClient();
    EXPECT_EQ(setupBackground(), CoreStatus::started());

    const auto prepare = m_native.calls(kHelper, QStringLiteral("prepare"));
    ASSERT_EQ(prepare.size(), 1u);
    const auto& arguments = prepare[0].arguments;
    // The app sends its own certificate as PEM text, for the worker to recognise it by.
    EXPECT_TRUE(arguments.at("certificate").get<std::string>().starts_with(
        "-----BEGIN CERTIFICATE-----"));
    ASSERT_TRUE(arguments.at("config").is_binary());
    // The 100 bytes that SetUp wrote to the profile: the helper gets the content and not the path.
    EXPECT_EQ(arguments.at("config").get_binary().size(), 100u);

    EXPECT_EQ(m_rpc.mutualTlsPorts(), std::vector<int>{40000});
    // The last hello ran on the worker's channel, which shows that the connection was tried before
    // the client was handed out.
    EXPECT_EQ(m_rpc.hellos().back(), m_rpc.mutualTlsChannels().back().get());
    EXPECT_EQ(m_core->bgClient(), workerClient());
    EXPECT_EQ(m_core->fgClient(), foreground);
    EXPECT_FALSE(m_core->isSingleChannel());
    EXPECT_EQ(m_core->configPath(), QString::fromStdString(sessionPath()));

    // A later foreground setup leaves the worker's client where it is.
    ASSERT_EQ(setUpForeground(), QString());
    EXPECT_EQ(m_core->bgClient(), workerClient());
}

TEST_F(CoreInterfaceMacOSTest, HeldWorkerChannelRefusesANewPrepare) {
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    EXPECT_EQ(setupBackground(),
              CoreStatus::stopped(CoreAlert::createService,
                                  QStringLiteral("Previous worker has not stopped")));
    // Both counts stay at one because the held channel is checked before the helper is asked for
    // anything.
    EXPECT_EQ(helperCalls("register"), 1u);
    EXPECT_EQ(helperCalls("prepare"), 1u);
}

TEST_F(CoreInterfaceMacOSTest, RegistrationNotExactlyApprovedOpensTheApprovalPage) {
    // Only the JSON value true under "approved" counts. The number 1, the text "true", a bare true
    // and no reply at all lead to the approval page just like false.
    const std::vector<ordered_json> replies = {
        nullptr, {{"approved", false}}, {{"approved", 1}}, {{"approved", "true"}}, true};
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.dump());
        // Calls pile up over the loop, so each round compares with the count before it.
        const auto before = helperCalls("openApproval");
        answer("register", reply);
        EXPECT_EQ(setupBackground(),
                  CoreStatus::stopped(CoreAlert::requestVPNPermission,
                                      QString::fromUtf8("Разрешите фоновую службу Quilmar в "
                                                        "настройках macOS и повторите "
                                                        "подключение.")));
        EXPECT_EQ(helperCalls("openApproval"), before + 1);
    }
    EXPECT_EQ(helperCalls("prepare"), 0u);
    EXPECT_FALSE(m_core->hasWorkerChannel());
}

TEST_F(CoreInterfaceMacOSTest, ApprovalPageErrorPassesOn) {
    answer("register", {{"approved", false}});
    // SetUp's successful answer has to go first, or it would be served instead of the failure.
    forget("openApproval");
    m_native.fail(kHelper, QStringLiteral("openApproval"), PlatformException(QStringLiteral("X")));
    EXPECT_THROW(setupBackground(), PlatformException);
}

TEST_F(CoreInterfaceMacOSTest, ProfileOfTwoMebibytesIsSentAndOneByteMoreIsRefused) {
    // Exactly 2 × 1024 × 1024 bytes, the largest profile that is sent.
    writeProfile(2'097'152);
    EXPECT_EQ(setupBackground(), CoreStatus::started());
    EXPECT_EQ(m_native.calls(kHelper, QStringLiteral("prepare"))[0]
                  .arguments.at("config")
                  .get_binary()
                  .size(),
              2'097'152u);
    // Without this stop the second setup would be refused for the held worker and would never
    // reach the size check.
    ASSERT_TRUE(test::runTask(m_core->stop()));

    writeProfile(2'097'153);
    try {
        setupBackground();
        FAIL() << "a profile over 2 MiB was sent";
    } catch (const FormatException& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Profile too large"));
    }
    // Still only the first profile's prepare: the size is checked before the helper is asked.
    EXPECT_EQ(helperCalls("prepare"), 1u);
}

TEST_F(CoreInterfaceMacOSTest, EndpointChecks) {
    const std::string upper = "0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
    struct Case {
        const char* name;
        ordered_json document;
        bool accepted;
    };
    // The port must lie in 1024 to 65535. The path must be the helper folder, a 36-character
    // session id of hex digits and hyphens, and "/profile.json", and the id must match sessionID
    // letter for letter, so an upper-case id passes only when both are upper-case. "Climbing out"
    // begins with the right folder, but its four ".." steps lead to /tmp/x/profile.json, so
    // testing the prefix alone would let it through.
    const std::vector<Case> cases = {
        {"port 1024", document(1024), true},
        {"port 65535", document(65535), true},
        {"port 1023", document(1023), false},
        {"port 65536", document(65536), false},
        {"negative port", document(-1), false},
        {"upper-case session folder", document(40000, sessionPath(upper), upper), true},
        {"session id differs in case", document(40000, sessionPath(upper), kSession), false},
        {"trailing slash", document(40000, sessionPath() + "/"), false},
        {"other file name", document(40000, kFolder + kSession + "/config.json"), false},
        {"35-character folder",
         document(40000, sessionPath(kSession.substr(1)), kSession.substr(1)), false},
        {"outside the helper folder",
         document(40000, "/tmp/local.tarsen.quilvpn.helper/" + kSession + "/profile.json"),
         false},
        {"climbing out", document(40000, kFolder + "../../../../tmp/x/profile.json", "x"), false},
        {"non-hex folder",
         document(40000, sessionPath("0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5z"),
                  "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5z"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerPrepare(c.document);
        if (c.accepted) {
            EXPECT_EQ(setupBackground(), CoreStatus::started());
            // An accepted case holds a worker, and the next case would be refused because of it
            // and not because of its endpoint.
            ASSERT_TRUE(test::runTask(m_core->stop()));
            continue;
        }
        try {
            setupBackground();
            ADD_FAILURE() << "accepted";
        } catch (const FormatException& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid helper endpoint"));
        }
        // The endpoint is checked before the app keeps anything of the worker, so the next case
        // can start without a stop.
        EXPECT_FALSE(m_core->hasWorkerChannel());
    }
}

TEST_F(CoreInterfaceMacOSTest, MalformedPrepareRepliesAreRefused) {
    struct Case {
        const char* name;
        ordered_json reply;
        const char* message;
    };
    // Both helpers start from a valid document and spoil a single key, so each refusal has one
    // cause.
    auto without = [this](const char* key) {
        auto value = document();
        value.erase(key);
        return sessionReply(value);
    };
    auto with = [this](const char* key, ordered_json value) {
        auto doc = document();
        doc[key] = std::move(value);
        return sessionReply(doc);
    };
    // The three messages tell three stages apart: no reply at all, a reply that cannot be read as
    // a session, and a readable session with an unusable certificate. A valid document sent as
    // text is still refused since bytes are required, 0xff can never occur in UTF-8, and 40000.5
    // is refused rather than cut to 40000.
    const std::vector<Case> cases = {
        {"none", nullptr, "Missing helper response"},
        {"text instead of bytes", document().dump(), "Invalid helper response"},
        {"not JSON", ordered_json::binary({'{', 'x'}), "Invalid helper response"},
        {"JSON list", sessionReply(ordered_json::array({1})), "Invalid helper response"},
        {"bad UTF-8", ordered_json::binary({'"', 0xff, '"'}), "Invalid helper response"},
        {"no port", without("port"), "Invalid helper response"},
        {"port as text", with("port", "40000"), "Invalid helper response"},
        {"port as real number", with("port", 40000.5), "Invalid helper response"},
        {"no session id", without("sessionID"), "Invalid helper response"},
        {"no certificate", without("certificate"), "Invalid server certificate"},
        {"certificate not PEM", with("certificate", "MIIB"), "Invalid server certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("prepare", c.reply);
        try {
            setupBackground();
            ADD_FAILURE() << "accepted";
        } catch (const FormatException& error) {
            EXPECT_EQ(error.message(), QString::fromLatin1(c.message));
        }
        EXPECT_FALSE(m_core->hasWorkerChannel());
    }
}

TEST_F(CoreInterfaceMacOSTest, PrepareWithoutReplyTimesOutAfter22Seconds) {
    forget("prepare");
    m_native.neverAnswer(kHelper, QStringLiteral("prepare"));
    // Started without waiting, since the task can end only after the clock has been advanced.
    auto prepare = test::startTask(m_core->setupBackground(profilePath()));
    // 21,999 ms is one short of the limit; the next millisecond makes it 22,000 and must end the
    // wait.
    m_clock.advance(21'999ms);
    EXPECT_FALSE(prepare.isReady());
    m_clock.advance(1ms);
    EXPECT_THROW(test::waitReady(prepare), TimeoutException);
    EXPECT_FALSE(m_core->hasWorkerChannel());
}

TEST_F(CoreInterfaceMacOSTest, FailedWorkerHelloKeepsTheWorkerFieldsUntilAStop) {
    ASSERT_EQ(setUpForeground(), QString());
    // The helper's prepare still succeeds and only the new channel stays silent, so a worker may
    // be running that the app could not reach.
    m_rpc.silenceNewChannels(true);
    EXPECT_THROW(setupBackground(), GrpcError);
    EXPECT_TRUE(m_core->hasWorkerChannel());
    // The background client moves to the worker only after the hello. Here the channel is held for
    // the later stop, yet calls still go to the foreground core.
    EXPECT_TRUE(m_core->isSingleChannel());
    // A retry must not prepare a second worker beside one that may still run.
    EXPECT_EQ(setupBackground(),
              CoreStatus::stopped(CoreAlert::createService,
                                  QStringLiteral("Previous worker has not stopped")));
    ASSERT_TRUE(test::runTask(m_core->stop()));
    EXPECT_FALSE(m_core->hasWorkerChannel());
}

TEST_F(CoreInterfaceMacOSTest, StartCoreNeedsAPreparedWorker) {
    // A missing worker is a wrong order of calls, so it comes as an exception and not as a stopped
    // reply.
    try {
        test::runTask(m_core->startCore({}));
        FAIL() << "started without a worker";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Helper not prepared"));
    }
}

TEST_F(CoreInterfaceMacOSTest, StartRunsOnTheHelpersCopyAndActivatesTheNetwork) {
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    workerClient()->startScript.enqueueReply(coreInfo(ncore::STARTED, ncore::EMPTY));
    ncore::StartRequest request;
    // This path and the content are the app's own; the worker must get neither, as the checks on
    // the sent request show.
    request.set_configpath("/home/user/configs/1.json");
    request.set_configcontent("{}");
    request.set_configname("Quil");
    request.set_disablememorylimit(true);

    const auto reply = test::runTask(m_core->startCore(request));
    EXPECT_EQ(reply.corestate(), ncore::STARTED);
    const auto& sent = workerClient()->startScript.lastCall();
    // The path is replaced by the helper's copy from the prepare reply and the content is emptied,
    // while name and memory setting pass unchanged.
    EXPECT_EQ(sent.request.configpath(), sessionPath());
    EXPECT_EQ(sent.request.configcontent(), "");
    EXPECT_EQ(sent.request.configname(), "Quil");
    EXPECT_TRUE(sent.request.disablememorylimit());
    EXPECT_EQ(sent.options.deadline, Duration(20s));
    // Activation follows the worker's STARTED reply, once for each clean start.
    EXPECT_EQ(helperCalls("activateNetwork"), 1u);
}

TEST_F(CoreInterfaceMacOSTest, OnlyACleanStartActivatesTheNetwork) {
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    // The first reply is STARTED but reports a service that was already running; the second is a
    // failed start. Neither is a fresh start, so the network is left alone.
    const std::vector<ncore::CoreInfoResponse> replies = {
        coreInfo(ncore::STARTED, ncore::ALREADY_STARTED),
        coreInfo(ncore::STOPPED, ncore::START_SERVICE, "tun: operation not permitted")};
    for (const auto& reply : replies) {
        workerClient()->startScript.enqueueReply(reply);
        // Protobuf messages have no == operator, so the serialized bytes are compared: the caller
        // must get the worker's reply unchanged.
        EXPECT_EQ(test::runTask(m_core->startCore({})).SerializeAsString(),
                  reply.SerializeAsString());
    }
    EXPECT_EQ(helperCalls("activateNetwork"), 0u);
}

TEST_F(CoreInterfaceMacOSTest, NetworkActivationOutcomes) {
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    // A default and not a queued reply, because the worker is started four times below and differs
    // only in what the activation answers.
    workerClient()->startScript.setDefaultReply(coreInfo(ncore::STARTED, ncore::EMPTY));

    // A plain false carries no reason, so it becomes an exception with a fixed text.
    answer("activateNetwork", false);
    try {
        test::runTask(m_core->startCore({}));
        ADD_FAILURE() << "a refused activation passed";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Tunnel network was not prepared"));
    }

    test::LogCapture log;
    forget("activateNetwork");
    // An error from the helper is turned into a STOPPED reply of type START_SERVICE that carries
    // the helper's own message, so the caller handles it like a failed start.
    m_native.fail(kHelper, QStringLiteral("activateNetwork"),
                  PlatformException(QStringLiteral("HELPER"), QStringLiteral("Маршруты не те")));
    auto reply = test::runTask(m_core->startCore({}));
    EXPECT_EQ(reply.corestate(), ncore::STOPPED);
    EXPECT_EQ(reply.messagetype(), ncore::START_SERVICE);
    EXPECT_EQ(QString::fromStdString(reply.message()), QStringLiteral("Маршруты не те"));
    EXPECT_TRUE(log.contains(QStringLiteral("Mac tunnel network failed: Маршруты не те")));

    forget("activateNetwork");
    // Without a message the reply falls back to the same fixed text as the refused activation.
    m_native.fail(kHelper, QStringLiteral("activateNetwork"),
                  PlatformException(QStringLiteral("HELPER")));
    reply = test::runTask(m_core->startCore({}));
    EXPECT_EQ(reply.message(), "Tunnel network was not prepared");

    forget("activateNetwork");
    // A missing handler is not a helper error: it passes through as an exception and is not turned
    // into a reply.
    m_native.leaveUnhandled(kHelper, QStringLiteral("activateNetwork"));
    EXPECT_THROW(test::runTask(m_core->startCore({})), MissingHandlerException);
}

TEST_F(CoreInterfaceMacOSTest, ConfirmedStopReturnsTheBackgroundClientToTheForeground) {
    ASSERT_EQ(setUpForeground(), QString());
    ASSERT_EQ(setupBackground(), CoreStatus::started());

    // An unconfirmed shutdown must change nothing: the worker may still run, and its client is the
    // way to reach it.
    answer("shutdown", false);
    EXPECT_FALSE(test::runTask(m_core->stop()));
    EXPECT_TRUE(m_core->hasWorkerChannel());
    EXPECT_EQ(m_core->bgClient(), workerClient());

    answer("shutdown", true);
    // Two stops at once must share one shutdown. With the refused one above that makes two calls
    // and not three.
    auto first = test::startTask(m_core->stop());
    auto second = test::startTask(m_core->stop());
    EXPECT_TRUE(test::waitReady(first));
    EXPECT_TRUE(test::waitReady(second));
    EXPECT_EQ(helperCalls("shutdown"), 2u);
    EXPECT_FALSE(m_core->hasWorkerChannel());
    EXPECT_EQ(m_core->configPath(), std::nullopt);
    // With the worker gone the background client is the foreground one again, and the foreground
    // core was not touched.
    EXPECT_EQ(m_core->bgClient(), m_core->fgClient());
    EXPECT_TRUE(m_core->isInitialized());
}

TEST_F(CoreInterfaceMacOSTest, ShutdownWithoutReplyFailsTheStopAfter22Seconds) {
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    forget("shutdown");
    m_native.neverAnswer(kHelper, QStringLiteral("shutdown"));
    auto stop = test::startTask(m_core->stop());
    m_clock.advance(22s);
    EXPECT_THROW(test::waitReady(stop), TimeoutException);
    // The outcome is unknown after a timeout, so the channel is kept and a later stop can ask
    // again.
    EXPECT_TRUE(m_core->hasWorkerChannel());
}

TEST_F(CoreInterfaceMacOSTest, NoticesAboutOtherSessionsOrWithoutSessionAreIgnored) {
    ASSERT_EQ(setUpForeground(), QString());
    // No worker exists yet, so there is no session to recover.
    notify("helperLost");
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    // A well-formed id of another session, then a number instead of text, then an unknown method:
    // none may end the running worker.
    notify("workerExited", "11111111-2222-3333-4444-555555555555");
    notify("workerExited", 42);
    notify("somethingElse");
    EXPECT_TRUE(m_emitted.empty());
    EXPECT_EQ(helperCalls("shutdown"), 0u);
}

TEST_F(CoreInterfaceMacOSTest, LostWorkerIsStoppedOnceAndReportedWithTheAlert) {
    ASSERT_EQ(setUpForeground(), QString());
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    // The delay keeps the first recovery busy while the second notice arrives; with an immediate
    // answer the two would never overlap.
    answer("shutdown", true, 100ms);

    notify("helperLost");
    notify("workerExited", kSession);
    m_clock.advance(100ms);
    test::waitUntil([this]() { return m_emitted.size() == 2; });

    EXPECT_EQ(m_emitted[0], CoreStatus::stopping());
    EXPECT_EQ(m_emitted[1], CoreStatus::stopped(CoreAlert::startService,
                                                QString::fromUtf8("VPN-служба завершилась. "
                                                                  "Подключитесь повторно.")));
    // The second notice joined the recovery in progress instead of starting its own.
    EXPECT_EQ(helperCalls("shutdown"), 1u);
    EXPECT_FALSE(m_core->hasWorkerChannel());

    // The next connection prepares a new worker.
    EXPECT_EQ(setupBackground(), CoreStatus::started());
    EXPECT_EQ(helperCalls("prepare"), 2u);
}

TEST_F(CoreInterfaceMacOSTest, FailedShutdownIsRetriedOnceAfterHalfASecond) {
    ASSERT_EQ(setUpForeground(), QString());
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    test::LogCapture log;
    forget("shutdown");
    // Two answers in a row: the first shutdown throws and the second returns false, so both forms
    // of failure are met in one recovery.
    m_native.fail(kHelper, QStringLiteral("shutdown"), PlatformException(QStringLiteral("BUSY")));
    m_native.answer(kHelper, QStringLiteral("shutdown"), false);

    notify("workerExited", kSession);
    EXPECT_EQ(helperCalls("shutdown"), 1u);
    // The retry is due 500 ms after the failure: at 499 ms the count is still one, and the next
    // millisecond brings the second call.
    m_clock.advance(499ms);
    EXPECT_EQ(helperCalls("shutdown"), 1u);
    m_clock.advance(1ms);
    // This log line marks the end of the recovery; the checks below would be too early before it.
    test::waitUntil([&]() { return log.contains(QStringLiteral("keeping Disconnecting")); });

    EXPECT_EQ(helperCalls("shutdown"), 2u);
    // Only "stopping" is emitted. Reporting "stopped" would claim that a worker has ended when no
    // shutdown confirmed it.
    EXPECT_EQ(m_emitted, std::vector<CoreStatus>{CoreStatus::stopping()});
    EXPECT_TRUE(m_core->hasWorkerChannel());
}

TEST_F(CoreInterfaceMacOSTest, SlowFailedShutdownIsNotRepeated) {
    ASSERT_EQ(setUpForeground(), QString());
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    test::LogCapture log;
    // The refusal comes only after 1,600 ms, unlike the immediate failures in the test above, and
    // so late an answer is not followed by a retry.
    answer("shutdown", false, 1600ms);

    notify("workerExited", kSession);
    m_clock.advance(1600ms);
    test::waitUntil([&]() { return log.contains(QStringLiteral("keeping Disconnecting")); });
    // Ten times the half second of a retry, so a second shutdown would have shown by now.
    m_clock.advance(5s);
    EXPECT_EQ(helperCalls("shutdown"), 1u);
    EXPECT_EQ(m_emitted, std::vector<CoreStatus>{CoreStatus::stopping()});
}

// The helper connection that held the session ended: no later call reaches that session, so
// the recovery ends it whatever the shutdowns answer, and the next connection starts afresh.
TEST_F(CoreInterfaceMacOSTest, SessionLostWithTheHelperEndsEvenWithoutAConfirmedShutdown) {
    // The status with which each case must end, although no shutdown is ever confirmed.
    const CoreStatus lost = CoreStatus::stopped(
        CoreAlert::startService, QString::fromUtf8("VPN-служба завершилась. Подключитесь повторно."));
    struct Case {
        const char* name;
        std::function<void()> notices;
    };
    const std::vector<Case> cases = {
        {"lost while running", [this] { notify("helperLost"); }},
        {"lost during a worker's recovery",
         [this] {
             notify("workerExited", kSession);
             // 200 ms falls inside the half-second wait before the retry, so the helper is lost in
             // the middle of the worker's recovery.
             m_clock.advance(200ms);
             notify("helperLost");
         }},
        {"lost after a worker's recovery gave up",
         [this] {
             test::LogCapture log;
             notify("workerExited", kSession);
             // Brings the retry, which fails too; the recovery gives up and leaves the app at
             // "stopping" until the loss of the helper ends the session.
             m_clock.advance(500ms);
             test::waitUntil([&] { return log.contains(QStringLiteral("keeping Disconnecting")); });
             ASSERT_EQ(m_emitted, std::vector<CoreStatus>{CoreStatus::stopping()});
             notify("helperLost");
         }},
    };
    ASSERT_EQ(setUpForeground(), QString());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("shutdown", true);
        ASSERT_EQ(setupBackground(), CoreStatus::started());
        // Cleared after the setup, so the list holds just what this case's notices cause.
        m_emitted.clear();
        const auto shutdowns = helperCalls("shutdown");
        forget("shutdown");
        m_native.fail(kHelper, QStringLiteral("shutdown"),
                      PlatformException(QStringLiteral("HELPER_UNAVAILABLE")));

        c.notices();
        // Long enough for each retry still waiting in any of the three cases.
        m_clock.advance(2s);
        test::waitUntil([&] { return !m_emitted.empty() && m_emitted.back() == lost; });
        // With the final status removed, the rest must be one or more "stopping" and nothing else.
        // Their number is left open because a second recovery may announce itself again.
        m_emitted.pop_back();
        ASSERT_FALSE(m_emitted.empty());
        EXPECT_EQ(std::ranges::count(m_emitted, CoreStatus::stopping()), std::ssize(m_emitted));
        // Leaves room for two recoveries of two attempts each: one for the exited worker and one
        // for the lost helper.
        EXPECT_LE(helperCalls("shutdown") - shutdowns, 4u);
        EXPECT_FALSE(m_core->hasWorkerChannel());
        EXPECT_EQ(m_core->configPath(), std::nullopt);
        EXPECT_EQ(m_core->lifecycle().currentSessionId(), std::nullopt);
        EXPECT_EQ(m_core->bgClient(), m_core->fgClient());

        // Nothing is left to stop, with or without a helper.
        const auto asked = helperCalls("shutdown");
        EXPECT_TRUE(test::runTask(m_core->stop()));
        EXPECT_EQ(helperCalls("shutdown"), asked);
    }
    // One prepare per case: none of the sessions blocked the next connection.
    EXPECT_EQ(helperCalls("prepare"), cases.size());
}

// A stop asks the helper only while a worker of ours may be there; one with nothing to stop
// succeeds where no helper can be reached.
TEST_F(CoreInterfaceMacOSTest, StopAsksTheHelperOnlyWhileAWorkerMayRun) {
    ASSERT_EQ(setUpForeground(), QString());
    forget("shutdown");
    // Any shutdown call now throws, so a stop that returns true cannot have asked the helper.
    m_native.fail(kHelper, QStringLiteral("shutdown"),
                  PlatformException(QStringLiteral("HELPER_UNAVAILABLE")));
    EXPECT_TRUE(test::runTask(m_core->stop()));
    EXPECT_EQ(helperCalls("shutdown"), 0u);

    // A prepare without a reply may have left a worker behind: the stop must ask.
    forget("prepare");
    m_native.neverAnswer(kHelper, QStringLiteral("prepare"));
    auto prepare = test::startTask(m_core->setupBackground(profilePath()));
    m_clock.advance(22s);
    EXPECT_THROW(test::waitReady(prepare), TimeoutException);
    // The helper's error reaches the caller, and the need to ask stays: nothing has confirmed that
    // the worker ended.
    EXPECT_THROW(test::runTask(m_core->stop()), PlatformException);
    EXPECT_EQ(helperCalls("shutdown"), 1u);

    // The helper connection that carried it ended, and the worker with it.
    notify("helperLost");
    EXPECT_TRUE(test::runTask(m_core->stop()));
    EXPECT_EQ(helperCalls("shutdown"), 1u);
    // Losing the helper emitted nothing here because the prepare never gave the app a session to
    // report on.
    EXPECT_TRUE(m_emitted.empty());

    // A confirmed shutdown ends the need too.
    answerPrepare(document());
    answer("shutdown", true);
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    EXPECT_TRUE(test::runTask(m_core->stop()));
    EXPECT_TRUE(test::runTask(m_core->stop()));
    // One call from the failed stop and one from the first stop after the new connection; the
    // second stop there found nothing to end.
    EXPECT_EQ(helperCalls("shutdown"), 2u);
}

// A notice that the helper was lost while a prepare still waits leaves the stop to ask: the
// prepare may already have gone out on a new connection.
TEST_F(CoreInterfaceMacOSTest, HelperLostDuringAPrepareStillLetsTheStopAsk) {
    ASSERT_EQ(setUpForeground(), QString());
    forget("prepare");
    m_native.neverAnswer(kHelper, QStringLiteral("prepare"));
    auto prepare = test::startTask(m_core->setupBackground(profilePath()));
    // Brings the setup to the point where it waits for the helper, so the notice arrives during
    // the prepare and not before it.
    test::FakeClock::drain();
    notify("helperLost");
    m_clock.advance(22s);
    EXPECT_THROW(test::waitReady(prepare), TimeoutException);
    // SetUp's answer true still applies, so the stop succeeds; the count below proves that it
    // asked and did not just find nothing to stop.
    EXPECT_TRUE(test::runTask(m_core->stop()));
    EXPECT_EQ(helperCalls("shutdown"), 1u);
}

}  // namespace
}  // namespace quil
