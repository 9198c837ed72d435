/*
 * Exercises the helper channel from the app's side. A call invoked on a NativeHost goes through
 * HelperChannelHandler and the relay to a ScriptedHelper, which records it and replies as the test
 * has scripted. Notices travel the other way: the helper sends one, and it arrives as a method
 * call at the handler the test has set on the same channel. They arrive asynchronously, so tests
 * wait for their effect before checking it. The registration tests at the end put a fake clock
 * into the relay and the channel, so time limits run out only when a test advances it.
 */
#include "host/helper_channel_handler.h"
#include "host/helper_relay.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/quil/domain/mac_vpn_permission_controller.h"
#include "host/native_handlers.h"
#include "host/native_host.h"
#include "host/transport_probe_handler.h"
#include "tests/support/fake_network_path_monitor.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_helper.h"
#include "tunnel-helper/unique_fd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quil::host {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

const QString kChannel = QString::fromLatin1(HelperChannelHandler::kChannel);

using test::ScriptedHelper;

// Plays the app on both ends of one host: invoke() makes the app's calls, and the handler set in
// the constructor receives what the host sends back to the app.
class HelperChannelHandlerTest : public ::testing::Test {
protected:
    HelperChannelHandlerTest() {
        installNativeHandlers(m_host, m_helper.connector(), [this] { ++m_guidesShown; });
        // Answers null to whatever arrives and keeps a copy, so a test can check the method, the
        // arguments and the order of the notices.
        MethodChannel(kChannel, m_host).setHandler([this](MethodCall call) -> QCoro::Task<OrderedJson> {
            m_appCalls.push_back(call);
            co_return OrderedJson();
        });
    }
    // The destructor's body runs before the members are destroyed, so the helper's end closes
    // while the host and m_appCalls still exist.
    ~HelperChannelHandlerTest() override { m_helper.close(); }

    // Runs the call to its end before returning. A failed call comes out as the exception it ended
    // with, which is what the EXPECT_THROW checks rely on.
    OrderedJson invoke(const QString& method, OrderedJson arguments = nullptr) {
        return test::runTask(MethodChannel(kChannel, m_host).invoke(method, std::move(arguments)));
    }

    // The only way a scripted helper's call reaches a test: the relay is the one connection.
    ScriptedHelper m_helper;
    // Declared after m_helper and so destroyed before it: the host's handlers hold a connector
    // that came from the helper.
    NativeHost m_host;
    int m_guidesShown = 0;
    std::vector<MethodCall> m_appCalls;
};

TEST_F(HelperChannelHandlerTest, RegistrationIsEnabledWhileTheHelperAnswers) {
    const OrderedJson status = invoke(QStringLiteral("status"));
    // OrderedJson compares members in the order they stand, so this fixes their order as well as
    // their values.
    EXPECT_EQ(status, OrderedJson::parse(
                          R"({"installed":true,"approved":true,"status":1,"updating":false})"));
    EXPECT_EQ(invoke(QStringLiteral("register")), status);
    // The status is not assumed from the connection alone: the first thing the helper hears is a
    // health call.
    EXPECT_EQ(m_helper.calls().at(0)["method"], "health");
}

TEST(HelperChannelRegistrationTest, WithoutAnAnsweringHelperItIsNotEnabled) {
    NativeHost host;
    int guides = 0;
    // A connector that returns -1 has no connection to give, so the status has to be found without
    // an answer from a helper.
    installNativeHandlers(host, [] { return -1; }, [&] { ++guides; });
    const auto status =
        test::runTask(MethodChannel(kChannel, host).invoke(QStringLiteral("status")));
    EXPECT_EQ(status["approved"], false);
    // The socket of the test machine's helper may or may not be there; both are "not enabled".
    EXPECT_TRUE(status["status"] == HelperChannelHandler::kStatusNotRegistered ||
                status["status"] == HelperChannelHandler::kStatusRequiresApproval);
    // Opening the approval needs no helper: it answers true and runs the guide callback, once per
    // call.
    EXPECT_EQ(test::runTask(MethodChannel(kChannel, host).invoke(QStringLiteral("openApproval"))),
              true);
    EXPECT_EQ(guides, 1);
    // Without a connection a shutdown fails with an error. It does not answer false, which is kept
    // for a helper that replied without success.
    EXPECT_THROW(test::runTask(MethodChannel(kChannel, host).invoke(QStringLiteral("shutdown"))),
                 PlatformException);
}

// While another app holds the helper, "status" and "register" fail with a code of their own, and
// the connection the helper let go is no lost helper: no warning, no "helperLost" for the app.
TEST_F(HelperChannelHandlerTest, AHelperServingAnotherAppIsBusyAndNothingIsLost) {
    // Has to exist before the calls, as it is asked afterwards whether the warning was logged.
    const test::LogCapture log;
    m_helper.busy = true;
    for (const char* method : {"status", "register"}) {
        try {
            invoke(QString::fromLatin1(method));
            ADD_FAILURE() << method << " answered";
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code(), QStringLiteral("HELPER_BUSY")) << method;
        }
    }
    EXPECT_EQ(m_helper.calls().size(), 2u) << "one health call on each connection";

    m_helper.busy = false;
    // The same handler recovers by itself: once the helper is free, the next call is answered
    // without anything being installed again.
    EXPECT_EQ(invoke(QStringLiteral("status"))["approved"], true);
    EXPECT_FALSE(log.contains(QStringLiteral("The connection to the helper ended")));
    EXPECT_TRUE(m_appCalls.empty());
}

TEST_F(HelperChannelHandlerTest, PrepareSendsTheBytesAndAnswersTheDocumentAsBytes) {
    // Puts the config parameter into the document as it was received, so the test can see how the
    // bytes were encoded on the way.
    m_helper.answer = [](const std::string&, const Json& params) -> Json {
        return {{"document", "{\"port\":4000,\"echo\":\"" + params["config"].get<std::string>() +
                                 "\"}"},
                {"error", nullptr}};
    };
    // A zero byte and 0xff would not survive as plain JSON text. In base64 the four bytes 7b 7d 00
    // ff become "e30A/w==".
    const std::vector<std::uint8_t> config = {'{', '}', 0, 0xff};
    const OrderedJson reply = invoke(
        QStringLiteral("prepare"),
        {{"certificate", "-----BEGIN CERTIFICATE-----"}, {"config", OrderedJson::binary(config)}});
    // Stops here if the reply is not binary, because get_binary() would throw on any other type.
    ASSERT_TRUE(reply.is_binary());
    const auto document = Json::parse(reply.get_binary());
    // The length 4 is given because the literal holds a zero byte, at which a length taken from
    // the string would stop after "{}".
    EXPECT_EQ(document["echo"], QByteArray("{}\0\xff", 4).toBase64().toStdString());
    EXPECT_EQ(m_helper.calls().at(0)["params"]["certificate"], "-----BEGIN CERTIFICATE-----");
    // A config given as text is refused, even though it is a valid JSON string: the method takes
    // bytes only.
    EXPECT_THROW(invoke(QStringLiteral("prepare"), {{"certificate", "x"}, {"config", "text"}}),
                 PlatformException);
}

TEST_F(HelperChannelHandlerTest, HelperFailureTextsBecomePlatformErrors) {
    const std::string text = "VPN-служба запущена, но сетевой туннель не создан.";
    m_helper.answer = [&](const std::string& method, const Json&) -> Json {
        if (method == "prepare") {
            return {{"document", nullptr}, {"error", "Не удалось подготовить защищённую VPN-службу."}};
        }
        return {{"success", false}, {"error", text}};
    };
    // The text has to come through unchanged as the platform message, Cyrillic letters included.
    try {
        invoke(QStringLiteral("activateNetwork"));
        FAIL() << "a refused activation is an error";
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.platformMessage(), QString::fromStdString(text));
    }
    EXPECT_THROW(invoke(QStringLiteral("prepare"),
                        {{"certificate", "c"}, {"config", OrderedJson::binary({})}}),
                 PlatformException);
    // No "error" member this time. A failure without a text is a plain false for the caller, while
    // one with a text is thrown.
    m_helper.answer = [](const std::string&, const Json&) -> Json { return {{"success", false}}; };
    EXPECT_EQ(invoke(QStringLiteral("activateNetwork")), false);
    EXPECT_EQ(invoke(QStringLiteral("shutdown")), false);
    // A method the handler doesn't know ends as a missing handler, which callers can tell apart
    // from a failure of the helper.
    EXPECT_THROW(invoke(QStringLiteral("unknown")), MissingHandlerException);
}

TEST_F(HelperChannelHandlerTest, NoticesReachTheAppAndTheNextShutdownRecovers) {
    EXPECT_EQ(invoke(QStringLiteral("shutdown")), true);
    // Nothing has been lost yet, so this is an ordinary shutdown.
    EXPECT_EQ(m_helper.calls().back()["params"]["recovering"], false);

    m_helper.notice({{"notice", "workerExited"}, {"sessionID", "ABC"}});
    test::waitUntil([&] { return !m_appCalls.empty(); });
    EXPECT_EQ(m_appCalls.at(0).method, QStringLiteral("workerExited"));
    // The session's id is handed on as the bare argument, not wrapped in an object.
    EXPECT_EQ(m_appCalls.at(0).arguments, "ABC");

    // Ends the connection from the helper's side without a notice; the host itself has to tell the
    // app.
    m_helper.drop();
    test::waitUntil([&] { return m_appCalls.size() == 2; });
    EXPECT_EQ(m_appCalls.at(1).method, QStringLiteral("helperLost"));

    // A new connection for the next call; the helper is told to only confirm the clean-up.
    EXPECT_EQ(invoke(QStringLiteral("shutdown")), true);
    EXPECT_EQ(m_helper.calls().back()["params"]["recovering"], true);
    // The recovering mark is used up by the shutdown that the helper answered, so the one after it
    // is ordinary again.
    EXPECT_EQ(invoke(QStringLiteral("shutdown")), true);
    EXPECT_EQ(m_helper.calls().back()["params"]["recovering"], false);
}

TEST_F(HelperChannelHandlerTest, MalformedNoticesAreIgnoredAndTheConnectionStays) {
    // Makes the connection first, since a notice needs one to travel on.
    EXPECT_EQ(invoke(QStringLiteral("shutdown")), true);

    // Four shapes that must be passed over: a number, null and an object as the notice, then a
    // known notice whose session id is a number.
    m_helper.notice({{"notice", 5}});
    m_helper.notice({{"notice", nullptr}, {"sessionID", "A"}});
    m_helper.notice({{"notice", {{"kind", "workerExited"}}}});
    m_helper.notice({{"notice", "workerExited"}, {"sessionID", 7}});
    // The well-formed notice goes last as a marker. Notices keep their order on the one
    // connection, so once it has arrived the four before it have been dealt with.
    m_helper.notice({{"notice", "workerExited"}, {"sessionID", "ABC"}});
    test::waitUntil([&] { return !m_appCalls.empty(); });
    ASSERT_EQ(m_appCalls.size(), 1u);
    EXPECT_EQ(m_appCalls.at(0).method, QStringLiteral("workerExited"));
    EXPECT_EQ(m_appCalls.at(0).arguments, "ABC");

    // Still the same connection: no helperLost, and calls go on being answered.
    const auto callsBefore = m_helper.calls().size();
    EXPECT_EQ(invoke(QStringLiteral("shutdown")), true);
    // Exactly one more call: the shutdown reached the same helper and was not sent twice.
    EXPECT_EQ(m_helper.calls().size(), callsBefore + 1);
    EXPECT_EQ(m_appCalls.size(), 1u);
}

TEST_F(HelperChannelHandlerTest, VpnIntentFollowsTheSessionsWorker) {
    // A different channel on the same host; its answer still depends on the helper connection that
    // the channel under test uses.
    MethodChannel intent(QStringLiteral("local.nimbrel.app/method"), m_host);
    EXPECT_EQ(test::runTask(intent.invoke(QStringLiteral("get_vpn_intent"))), false)
        << "no connection, so no worker";
    // Asking for the intent must not open a connection of its own.
    EXPECT_TRUE(m_helper.calls().empty());
    invoke(QStringLiteral("status"));
    // Set only after the connection stands, so the second answer differs from the first because of
    // workerRunning.
    m_helper.answer = [](const std::string&, const Json&) -> Json {
        return {{"version", 5}, {"workerRunning", true}};
    };
    EXPECT_EQ(test::runTask(intent.invoke(QStringLiteral("get_vpn_intent"))), true);
}

// The connected path names the server of the profile the app relayed with "prepare", for as
// long as that tunnel runs.
TEST(HelperChannelTunnelTest, TheConnectedPathNamesTheRelayedProfilesServer) {
    ScriptedHelper helper;
    helper.answer = [](const std::string& method, const Json&) -> Json {
        if (method == "prepare") {
            return {{"document", "{}"}, {"error", nullptr}};
        }
        return {{"success", true}, {"error", nullptr}};
    };
    NativeHost host;
    // The one object both handlers share: what "prepare" and "shutdown" do on the helper channel
    // shows up in the probe handler's answers through it.
    auto tunnel = std::make_shared<RelayedTunnel>();
    host.addHandler(std::make_unique<HelperChannelHandler>(host, HelperRelay::create(helper.connector()),
                                                           "/nonexistent/helper.sock", [] {}, tunnel));
    // The identity checked below is the interface, the gateway and the local address of this path
    // joined by spaces; "t" comes back as the token.
    const NetworkPath path{{"en0", "192.168.1.1", "192.168.1.20", TransportNetwork::ethernet}, QStringLiteral("t")};
    host.addHandler(std::make_unique<TransportProbeHandler>(
        TransportProbeHandler::Setup{std::make_shared<test::FakeNetworkPathMonitor>(path), tunnel}));
    MethodChannel helperChannel(kChannel, host);
    MethodChannel probes(QString::fromLatin1(TransportProbeHandler::kChannel), host);
    // Stands for the app's end, which is sent the workerExited notice near the end of the test.
    MethodChannel(kChannel, host).setHandler([](MethodCall) -> QCoro::Task<OrderedJson> { co_return OrderedJson(); });
    const auto connectedPath = [&] { return test::runTask(probes.invoke(QStringLiteral("connectedPath"), true)); };
    const auto prepare = [&](const std::string& profile) {
        test::runTask(helperChannel.invoke(
            QStringLiteral("prepare"),
            {{"certificate", "c"}, {"config", OrderedJson::binary({profile.begin(), profile.end()})}}));
    };

    EXPECT_EQ(connectedPath(), OrderedJson()) << "no tunnel";
    prepare(R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","server":"127.0.0.1"}],)"
            R"("endpoints":[{"type":"awg","server":"127.0.0.2"}]})");
    const auto answer = connectedPath();
    EXPECT_EQ(answer["address"], "127.0.0.1");
    EXPECT_EQ(answer["token"], "t");
    EXPECT_EQ(answer["pathIdentity"], "en0 192.168.1.1 192.168.1.20");
    test::runTask(helperChannel.invoke(QStringLiteral("shutdown")));
    EXPECT_EQ(connectedPath(), OrderedJson()) << "the tunnel was shut down";

    // An endpoint's server when no outbound names one; a name is looked up once.
    prepare(R"({"outbounds":[{"type":"direct"}],"endpoints":[{"type":"awg","server":"localhost"}]})");
    EXPECT_EQ(connectedPath()["address"], "127.0.0.1");
    // The worker's end clears the path just as a shutdown does, but through a notice, so the
    // answer is polled until it is null.
    helper.notice({{"notice", "workerExited"}, {"sessionID", "ABC"}});
    test::waitUntil([&] { return connectedPath().is_null(); });
    helper.close();
}

// The registration as the app's permission controller reads it, through the host's own handler
// and relay, with a scripted helper at the end of the relay's connection and the helper's socket
// at a path of the test's own.
class HelperRegistrationTest : public ::testing::Test {
protected:
    ~HelperRegistrationTest() override { m_helper.close(); }

    // Each test calls this once, before the first check, with the connector it wants. The relay
    // gets the fake clock, and the handler looks for the helper's socket at m_socketPath.
    void install(HelperRelay::Connector connector) {
        m_host.addHandler(std::make_unique<HelperChannelHandler>(
            m_host, HelperRelay::create(std::move(connector), m_clock), m_socketPath, [] {}));
    }
    // The helper's socket file, as a helper that is installed and running leaves it.
    void bindSocket() {
        // Bound but never listened on: the file is what counts, as the calls themselves go through
        // the connector. The descriptor stays open as long as the fixture.
        m_listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = m_socketPath.string();
        // The path and its closing zero must both fit into sun_path, hence "less than" and the
        // extra byte copied below.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // Counts the listener's calls instead of watching the permission, because a check may end with
    // the same permission as before. The count is taken before check() so that no answer is
    // missed.
    MacVpnPermission checked() {
        const int before = m_heard;
        m_controller.check();
        test::waitUntil([&] { return m_heard > before; });
        return m_controller.permission();
    }
    // Checks, and moves the clock past the health call's bound once `waiting` says the call
    // waits at the relay.
    MacVpnPermission checkedPastTheBound(const std::function<bool()>& waiting) {
        const int before = m_heard;
        m_controller.check();
        // The clock may move only once the call is waiting: time advanced before its limit is set
        // would not count towards it.
        test::waitUntil(waiting);
        // Stops one millisecond short of the limit, where nothing may have been heard, then takes
        // the last millisecond, after which the answer must come. This pins the limit exactly.
        m_clock.advance(HelperChannelHandler::kHealthLimit - std::chrono::milliseconds(1));
        EXPECT_EQ(m_heard, before) << "answered before the bound";
        m_clock.advance(std::chrono::milliseconds(1));
        test::waitUntil([&] { return m_heard > before; });
        return m_controller.permission();
    }

    // The order of these members matters. The clock comes first because the relay and the channel
    // use it until they are destroyed, the folder comes before the path built from it, and the
    // host before the controller that calls it.
    test::FakeClock m_clock;
    QTemporaryDir m_folder;
    std::filesystem::path m_socketPath = std::filesystem::path(m_folder.path().toStdString()) / "helper.sock";
    helper::UniqueFd m_listener;
    ScriptedHelper m_helper;
    NativeHost m_host;
    MacVpnPermissionController m_controller{
        NativeMacVpnPermission(MethodChannel(kChannel, m_host, m_clock))};
    int m_heard = 0;
    // Declared last, so it is built after the counter it raises and ends before the controller it
    // listens to.
    Subscription m_listening = m_controller.addListener([this] { ++m_heard; });
};

TEST_F(HelperRegistrationTest, WithoutTheHelpersSocketItIsNotRegistered) {
    // No connection and no socket file. With the file present, a helper that gives no answer is
    // reported as needing approval instead.
    install([] { return -1; });
    EXPECT_EQ(checked(), MacVpnPermission::notRegistered);
}

TEST_F(HelperRegistrationTest, AnAnsweringHelperIsEnabled) {
    install(m_helper.connector());
    EXPECT_EQ(checked(), MacVpnPermission::enabled);
    auto request = m_controller.requestPermission();
    test::waitReady(request);
    EXPECT_EQ(m_controller.permission(), MacVpnPermission::enabled);
    // One health call for the check and one for the request: requesting permission asks the helper
    // again.
    EXPECT_EQ(m_helper.calls().size(), 2u);
}

TEST_F(HelperRegistrationTest, ASilentHelperNeedsEnablingWithinTheBound) {
    bindSocket();
    // The helper still records calls but doesn't reply, so the recorded count shows when a call
    // has reached it and is waiting.
    m_helper.answers = false;
    install(m_helper.connector());
    EXPECT_EQ(checkedPastTheBound([&] { return m_helper.calls().size() == 1; }),
              MacVpnPermission::requiresApproval);
    // The next poll is bounded the same way instead of queueing behind the first.
    EXPECT_EQ(checkedPastTheBound([&] { return m_helper.calls().size() == 2; }),
              MacVpnPermission::requiresApproval);
}

// A busy machine may stretch the helper's check of a new client to its limit; the health answer
// that follows it still counts.
TEST_F(HelperRegistrationTest, AHelperStillCheckingTheAppIsWaitedForUpToItsCheckLimit) {
    bindSocket();
    // Holds back the ready notice, as a helper does that is still checking its client.
    m_helper.readyAtOnce = false;
    install(m_helper.connector());
    const int before = m_heard;
    m_controller.check();
    // Both time limits, the app's and the relay's, are set: the call waits for the notice.
    test::waitUntil([&] { return m_clock.pendingTimers() == 2; });
    // Holds only while the health limit is longer than the helper's check limit. If the two were
    // equal, a slow check would be reported as a missing approval.
    m_clock.advance(helper_wire::kClientCheckLimit);
    EXPECT_EQ(m_heard, before) << "given up while the helper still checked the app";

    m_helper.sendReady();
    test::waitUntil([&] { return m_heard > before; });
    EXPECT_EQ(m_controller.permission(), MacVpnPermission::enabled);
    // The waiting call was sent once, after the notice, and not repeated.
    EXPECT_EQ(m_helper.calls().size(), 1u);
}

TEST_F(HelperRegistrationTest, ACallGivenUpBeforeTheReadyNoticeIsNeverSent) {
    bindSocket();
    m_helper.readyAtOnce = false;
    install(m_helper.connector());
    // Nothing reaches the helper: the call waits when both time limits, the app's and the
    // relay's, are set.
    EXPECT_EQ(checkedPastTheBound([&] { return m_clock.pendingTimers() == 2; }),
              MacVpnPermission::requiresApproval);

    // The notice arrives after the first call was given up. That call must be gone by now, or it
    // would reach the helper together with the next one and the count would be 2.
    m_helper.sendReady();
    EXPECT_EQ(checked(), MacVpnPermission::enabled);
    EXPECT_EQ(m_helper.calls().size(), 1u) << "only the call made after the notice";
}

}  // namespace
}  // namespace quil::host
