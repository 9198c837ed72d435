// The tunnel end to end: the app's worker channel, the host's helper channel, the real helper
// with its core worker, the stand-in core with its TUN device, routes and DNS entry, all inside
// the helper sandbox (root, private namespaces); it skips where that cannot be made.
#include "app/core/platform/method_channel.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/time/clock.h"
#include "app/nimbrelcore/core_interface_mac_os.h"
#include "app/nimbrelcore/core_rpc_factory.h"
#include "app/nimbrelcore/effective_dns_options.h"
#include "app/nimbrelcore/grpc/grpc_error.h"
#include "app/nimbrelcore/mac_worker_lifecycle.h"
#include "app/nimbrelcore/nimbrel_core_loader.h"
#include "app/singbox/model/singbox_config_option.h"
#include "host/helper_channel_handler.h"
#include "host/native_handlers.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/code_injection.h"
#include "tests/support/helper_sandbox.h"
#include "tunnel-helper/shared/helper_paths.h"
#include "quil_build_paths.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quil::host {
namespace {

using namespace std::chrono_literals;
using OrderedJson = nlohmann::ordered_json;

const QString kChannel = QString::fromLatin1(HelperChannelHandler::kChannel);
const std::filesystem::path kHelperFolder = helper_paths::kHelperFolder;
const std::filesystem::path kAppFolder = "/run/quil-app";

// The id of the call that the code put into the app made in the attacks the tests below guard
// against.
constexpr std::uint64_t kPayloadCall = 4000000001;

constexpr const char* kProfile = R"({"outbounds":[{"type":"vless","tag":"Quil",
    "server":"api.example.net","server_port":443,"uuid":"6c1f2a3b-1234-4abc-9def-0123456789ab",
    "tls":{"enabled":true,"server_name":"api.example.net","insecure":false},
    "transport":{"type":"xhttp","path":"/x","mode":"auto"}}]})";

// The helper's stream as a relay hands it over, read frame by frame. A refusal ends the stream,
// so a read waits for an event; its bound is one that only a helper that never answers reaches.
class HelperStream {
public:
    explicit HelperStream(int fd) : m_fd(fd) {}
    ~HelperStream() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    HelperStream(const HelperStream&) = delete;
    HelperStream& operator=(const HelperStream&) = delete;

    bool valid() const { return m_fd >= 0; }

    // Whether the helper let the client in: its first frame is the ready notice.
    bool admitted() {
        const auto first = next();
        return first && *first == OrderedJson{{"notice", "ready"}};
    }

    // Whether a health call with this id is answered.
    bool answers(std::uint64_t id) {
        const auto call =
            OrderedJson{{"id", id}, {"method", "health"}, {"params", OrderedJson::object()}}
                .dump() +
            "\n";
        if (::write(m_fd, call.data(), call.size()) != static_cast<ssize_t>(call.size())) {
            return false;
        }
        const auto reply = next();
        return reply && reply->value("id", std::uint64_t{0}) == id && reply->contains("result");
    }

private:
    std::optional<OrderedJson> next() {
        for (;;) {
            if (const auto end = m_buffer.find('\n'); end != std::string::npos) {
                auto frame = OrderedJson::parse(m_buffer.substr(0, end));
                m_buffer.erase(0, end + 1);
                return frame;
            }
            pollfd readable{m_fd, POLLIN, 0};
            char chunk[4096];
            if (::poll(&readable, 1, 60000) <= 0) {
                return std::nullopt;
            }
            const auto count = ::read(m_fd, chunk, sizeof chunk);
            if (count <= 0) {
                return std::nullopt;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }

    int m_fd;
    std::string m_buffer;
};

// The gRPC error a call ended with, or none when it was answered.
template <typename Reply>
std::optional<GrpcError> errorOf(QCoro::Task<Reply> call) {
    try {
        test::runTask(std::move(call));
        return std::nullopt;
    } catch (const GrpcError& error) {
        return error;
    }
}

void expectRefused(const std::optional<GrpcError>& error, const char* call) {
    ASSERT_TRUE(error.has_value()) << call << " was answered";
    EXPECT_EQ(GrpcError::codeName(error->code()), QStringLiteral("PERMISSION_DENIED"))
        << error->toString().toStdString();
    EXPECT_TRUE(error->message().contains(QString::fromLatin1(call)))
        << error->message().toStdString();
}

// The thread of a relay started with "--thread" besides its first.
std::optional<pid_t> secondThread(pid_t relay) {
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(relay) + "/task")) {
        const auto thread = std::stoi(entry.path().filename().string());
        if (thread != relay) {
            return thread;
        }
    }
    return std::nullopt;
}

// How a relay ended: its exit status, or -1 when a signal ended it.
int exitStatus(pid_t relay) {
    int status = 0;
    if (::waitpid(relay, &status, 0) != relay) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HelperEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HelperSandbox::inside()) {
            return;
        }
        m_sandbox.emplace();
        installNativeHandlers(m_host, [this] { return m_sandbox->connect(); }, [] {});
        // The app's own folders and profile, on the namespace's /run like everything else.
        ASSERT_TRUE(std::filesystem::create_directories(kAppFolder));
        std::ofstream(kAppFolder / "profile.json") << kProfile;
        const auto folder = QString::fromStdString(kAppFolder.string());
        ASSERT_EQ(test::runTask(m_core->setup({folder, folder, folder}, false)), QString());
    }

    void TearDown() override { m_sandbox.reset(); }

    // Outside the sandbox: the same test again, inside namespaces of its own, or skipped where
    // they cannot be made.
    static void runInsideTheSandbox() {
        if (const auto reason = test::HelperSandbox::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_EQ(test::HelperSandbox::runInside(
                      {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}),
                  0);
    }

    OrderedJson invoke(const QString& method, OrderedJson arguments = nullptr) {
        return test::runTask(
            MethodChannel(kChannel, m_host).invoke(method, std::move(arguments), 22s));
    }

    // Connects as the app does: the worker channel prepares a worker through the native side and
    // the helper, says hello over mutual TLS, starts the core on the helper's copy of the profile
    // and has the network activated. The session's id.
    std::string connect() {
        const auto profile = QString::fromStdString((kAppFolder / "profile.json").string());
        EXPECT_EQ(test::runTask(m_core->setupBackground(profile)), CoreStatus::started());
        const auto sessionId = m_core->lifecycle().currentSessionId().value_or(QString());
        EXPECT_EQ(m_core->configPath(),
                  QString::fromStdString(
                      (kHelperFolder / sessionId.toStdString() / "profile.json").string()));
        ncore::StartRequest start;
        start.set_configname("Quil");
        const auto started = test::runTask(m_core->startCore(std::move(start)));
        EXPECT_EQ(started.corestate(), ncore::STARTED) << started.message();
        EXPECT_EQ(started.messagetype(), ncore::EMPTY);
        return sessionId.toStdString();
    }

    // After the helper went away the app's own recovery may be stopping the lost worker already,
    // and fails while no helper serves; a stop that reaches the new helper ends it.
    void stopAfterHelperRestart() {
        for (int attempt = 0; attempt < 10 && m_core->hasWorkerChannel(); ++attempt) {
            try {
                test::runTask(m_core->stop());
                test::waitUntil([&] { return !m_core->hasWorkerChannel(); }, 1s);
            } catch (const std::exception&) {
            }
        }
        EXPECT_FALSE(m_core->hasWorkerChannel());
    }

    void expectCleanedUp(const std::string& sessionId) {
        EXPECT_EQ(test::HelperSandbox::dnsEntries(), 0u) << "DNS entry left";
        EXPECT_TRUE(test::HelperSandbox::tunnelInterfaces().empty()) << "tunnel interface left";
        EXPECT_FALSE(std::filesystem::exists(kHelperFolder / sessionId)) << "session folder left";
    }

    // The native side outlives the core interface, which unhooks itself from it.
    NativeHost m_host;
    CoreRpcFactory m_rpc;
    NimbrelCoreLoader m_loader{
        [] { return NimbrelCoreNativeLibrary::open(QStringLiteral(NIMBREL_CORE_LIBRARY)); }};
    std::shared_ptr<CoreInterfaceMacOS> m_core = std::make_shared<CoreInterfaceMacOS>(
        m_host, SystemClock::instance(), SystemClock::instance(), m_loader, m_rpc);
    std::optional<test::HelperSandbox> m_sandbox;
};

TEST_F(HelperEndToEndTest, TunnelUpAndDownThroughTheRealHelper) {
    if (!test::HelperSandbox::inside()) {
        runInsideTheSandbox();
        return;
    }

    EXPECT_EQ(invoke(QStringLiteral("status"))["status"], HelperChannelHandler::kStatusEnabled);

    // Connect, activate, disconnect.
    const auto first = connect();
    EXPECT_EQ(test::HelperSandbox::tunnelInterfaces().size(), 1u);
    EXPECT_EQ(test::HelperSandbox::dnsEntries(), 1u);
    // Meanwhile another app (another user's, say) hears that the helper serves someone else.
    {
        NativeHost other;
        installNativeHandlers(other, [this] { return m_sandbox->connect(); }, [] {});
        try {
            test::runTask(MethodChannel(kChannel, other).invoke(QStringLiteral("status"), nullptr, 22s));
            ADD_FAILURE() << "a second app was answered";
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code(), QStringLiteral("HELPER_BUSY"));
        }
    }
    EXPECT_TRUE(test::runTask(m_core->stop()));
    EXPECT_FALSE(m_core->hasWorkerChannel());
    expectCleanedUp(first);

    // The worker killed mid-session: the helper's notice reaches the app with the session's id,
    // and the app's recovery reports stopped only once its shutdown has been confirmed.
    std::vector<CoreStatus> statuses;
    auto subscription = m_core->nativeStatus().listen(
        [&statuses](const CoreStatus& status) { statuses.push_back(status); });
    const auto second = connect();
    const auto pid = m_sandbox->workerProcess();
    ASSERT_TRUE(pid.has_value());
    ::kill(*pid, SIGKILL);
    test::waitUntil([&] { return statuses.size() == 2; }, 30s);
    EXPECT_EQ(statuses[0], CoreStatus::stopping());
    EXPECT_EQ(statuses[1],
              CoreStatus::stopped(CoreAlert::startService,
                                  QString::fromUtf8(MacWorkerLifecycle::kLostMessage)));
    EXPECT_FALSE(m_core->hasWorkerChannel());
    expectCleanedUp(second);
    // The recovery's last steps resume on the event loop after it reported; they must have ended
    // before the app does, or their frames outlive it.
    test::waitUntil([&] {
        return m_core.use_count() == 1 && m_core->lifecycle().weak_from_this().use_count() == 1;
    });
}

// The helper's own life: one serves at a time; SIGTERM stops it as a shutdown does; what a
// SIGKILL leaves is swept by its next start. After each, the app's stop goes through.
TEST_F(HelperEndToEndTest, OneHelperServesStopsCleanlyAndSweepsWhatAKillLeft) {
    if (!test::HelperSandbox::inside()) {
        runInsideTheSandbox();
        return;
    }

    EXPECT_EQ(test::HelperSandbox::runSecondHelper(), 69) << "a second helper must not take over";
    const auto first = connect();
    EXPECT_EQ(test::HelperSandbox::dnsEntries(), 1u);

    EXPECT_EQ(m_sandbox->stopHelper(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(helper_paths::kSocketPath)) << "socket left";
    expectCleanedUp(first);
    m_sandbox->startHelper();
    stopAfterHelperRestart();

    const auto second = connect();
    EXPECT_EQ(m_sandbox->stopHelper(SIGKILL), -1);
    EXPECT_TRUE(std::filesystem::exists(kHelperFolder / second));
    EXPECT_EQ(test::HelperSandbox::dnsEntries(), 1u);
    // The worker goes by itself once the helper's end of its input is gone, and the tunnel with it.
    test::waitUntil([] { return test::HelperSandbox::tunnelInterfaces().empty(); }, 30s);
    ASSERT_TRUE(test::HelperSandbox::tunnelInterfaces().empty());
    m_sandbox->startHelper();
    expectCleanedUp(second);
    stopAfterHelperRestart();
    test::waitUntil([&] {
        return m_core.use_count() == 1 && m_core->lifecycle().weak_from_this().use_count() == 1;
    });
}

// Code put into the app is not what the helper checked. Put in before the app connects, by a
// tracer from its first instruction (which the app's own non-dumpable setting cannot keep out)
// that is gone by then, it keeps the app from being let in; put in while the app is connected,
// it ends the answers. The app as it was loaded is served all the while.
TEST_F(HelperEndToEndTest, RefusesTheAppOnceCodeWasPutIntoIt) {
    if (!test::HelperSandbox::inside()) {
        runInsideTheSandbox();
        return;
    }
    using Kind = test::CodeInjection::Kind;
    std::vector<std::pair<const char*, Kind>> beforeConnect{
        {"its own code written over", Kind::writtenText}};
    if (test::CodeInjection::canMakeAnonymousCode()) {
        beforeConnect.emplace_back("code in anonymous memory", Kind::anonymousCode);
    }
    for (const auto& [name, kind] : beforeConnect) {
        SCOPED_TRACE(name);
        bool letIn = false;
        {
            HelperStream injected(m_sandbox->connect(
                [kind](pid_t relay) { return test::CodeInjection::afterStart(relay, kind); }));
            ASSERT_TRUE(injected.valid());
            letIn = injected.admitted() && injected.answers(kPayloadCall);
        }
        EXPECT_FALSE(letIn);
        // It still ran as the relay until its stream ended: the refusal was the helper's.
        EXPECT_EQ(exitStatus(m_sandbox->newestRelay()), 0);
    }

    {
        HelperStream app(m_sandbox->connect());
        ASSERT_TRUE(app.admitted());
        EXPECT_TRUE(app.answers(1));
        ASSERT_TRUE(test::CodeInjection::writeIntoRunning(m_sandbox->newestRelay()));
        EXPECT_FALSE(app.answers(kPayloadCall));
    }

    // The slot is free again once the session of the last one is cleaned up.
    bool served = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        HelperStream again(m_sandbox->connect());
        served = again.admitted() && again.answers(2);
    }
    EXPECT_TRUE(served);
}


// The helper's check cannot tell the app from a process of the same user made to act as it, so
// whoever passes it must get no more of the root worker's core than the app does: the calls the
// app makes of a worker, Start on the profile the helper checked, and the app's own options.
TEST_F(HelperEndToEndTest, TheWorkersCoreDoesOnlyWhatTheAppAsksOfAWorker) {
    if (!test::HelperSandbox::inside()) {
        runInsideTheSandbox();
        return;
    }
    const auto session = connect();
    const auto folder = kHelperFolder / session;
    // The worker's client, holding the identity the helper handed the worker.
    const auto worker = m_core->bgClient();
    const auto deadline = CallOptions::withDeadline(5s);

    // Calls the app never makes of a worker; Parse would write where it is told.
    ncore::ParseRequest parse;
    parse.set_content(kProfile);
    parse.set_configpath((folder / "data" / "parsed.json").string());
    expectRefused(errorOf(worker->parse(parse, deadline)), "Parse");
    EXPECT_FALSE(std::filesystem::exists(folder / "data" / "parsed.json"));
    expectRefused(errorOf(worker->generateWarpConfig({}, deadline)), "GenerateWarpConfig");

    // Options naming a file or a program; the app's own document, every member set, goes through.
    SingboxConfigOption options;
    options.region = QStringLiteral("other");
    options.remoteDnsAddress = QStringLiteral("tcp://8.8.8.8");
    options.directDnsAddress = QStringLiteral("1.1.1.1");
    options.mixedPort = 24880;
    options.mtu = 9000;
    options.enableTun = true;
    options.connectionTestUrl =
        QStringLiteral("http://connectivity-check.quilvpn.example/hotspot-detect.html");
    options.rules = {SingboxRule{QStringLiteral("https://rules.example.net/ads.srs"),
                                 QStringLiteral("ads.example"), QStringLiteral("10.0.0.0/8"),
                                 QStringLiteral("443"), QStringLiteral("tls")}};
    options.warp.enable = true;
    options.warp.wireguardConfig = QStringLiteral(R"({"private-key":"a2V5"})");
    options.warp.cleanIp = QStringLiteral("auto");
    const auto appDocument = effectiveDnsOptions(options.toJson());
    const auto withMember = [&](const OrderedJson& members) {
        auto document = appDocument;
        document.merge_patch(members);
        return document;
    };
    const std::pair<const char*, OrderedJson> strangers[] = {
        {"a file as the connection test", withMember({{"connection-test-url", "file:///etc/shadow"}})},
        {"a rule set read from a file",
         withMember({{"rules", OrderedJson::array({{{"rule-set-url", "/root/rules.srs"}}})}})},
        {"a log file", withMember({{"log-output", "/etc/cron.d/quil"}})},
        {"a program to run", withMember({{"warp", {{"core-program", "/tmp/core"}}}})},
    };
    for (const auto& [what, document] : strangers) {
        SCOPED_TRACE(what);
        ncore::ChangeNimbrelSettingsRequest change;
        change.set_nimbrelsettingsjson(document.dump());
        expectRefused(errorOf(worker->changeNimbrelSettings(change, deadline)),
                      "ChangeNimbrelSettings");
    }
    ncore::ChangeNimbrelSettingsRequest change;
    change.set_nimbrelsettingsjson(appDocument.dump());
    EXPECT_EQ(test::runTask(worker->changeNimbrelSettings(change, deadline)).messagetype(),
              ncore::EMPTY);
    EXPECT_EQ(test::HelperSandbox::tunnelInterfaces().size(), 1u) << "a refusal touched the tunnel";

    // Stopped, the core runs no profile but the checked one: not one given inline, not one put
    // beside it (as a Parse could), not the caller's own, not the checked one by another name.
    EXPECT_EQ(test::runTask(worker->stop({}, deadline)).corestate(), ncore::STOPPED);
    std::ofstream(folder / "data" / "mine.json") << kProfile;
    const std::string checked = m_core->configPath()->toStdString();
    const std::pair<std::string, std::string> starts[] = {
        {"", kProfile},
        {checked, kProfile},
        {(folder / "data" / "mine.json").string(), ""},
        {(kAppFolder / "profile.json").string(), ""},
        {(folder / "data" / ".." / "profile.json").string(), ""},
    };
    for (const auto& [path, content] : starts) {
        SCOPED_TRACE(path + " with " + std::to_string(content.size()) + " bytes inline");
        ncore::StartRequest start;
        start.set_configpath(path);
        start.set_configcontent(content);
        expectRefused(errorOf(worker->start(start, deadline)), "Start");
        EXPECT_FALSE(std::filesystem::exists(folder / "data" / "current-config.json"));
    }
    ncore::StartRequest start;
    start.set_configpath(checked);
    start.set_configname("Quil");
    EXPECT_EQ(test::runTask(worker->start(start, deadline)).corestate(), ncore::STARTED);

    EXPECT_TRUE(test::runTask(m_core->stop()));
    expectCleanedUp(session);
}


// A tracer that holds any one of the app's threads can make it call the app's own functions:
// nothing in its code changes. Held from the app's first instruction, with only its first thread
// let go, the app is not let in; a thread taken while it is connected ends the answers.
TEST_F(HelperEndToEndTest, RefusesTheAppWhileAnyOfItsThreadsIsTraced) {
    if (!test::HelperSandbox::inside()) {
        runInsideTheSandbox();
        return;
    }
    pid_t traced = -1;
    {
        HelperStream held(m_sandbox->connect(
            [&traced](pid_t relay) {
                traced = test::CodeInjection::keepOnlyItsNextThreadTraced(relay);
                return traced > 0;
            },
            {"--thread"}));
        ASSERT_TRUE(held.valid());
        EXPECT_FALSE(held.admitted() && held.answers(kPayloadCall));
    }
    // The end of a traced thread is reported to its tracer; only then is the relay's own.
    ::waitpid(traced, nullptr, __WALL);
    // It still ran as the relay until its stream ended: the refusal was the helper's.
    EXPECT_EQ(exitStatus(m_sandbox->newestRelay()), 0);

    {
        HelperStream app(m_sandbox->connect({}, {"--thread"}));
        ASSERT_TRUE(app.admitted());
        EXPECT_TRUE(app.answers(1));
        const auto thread = secondThread(m_sandbox->newestRelay());
        ASSERT_TRUE(thread.has_value());
        ASSERT_EQ(::ptrace(PTRACE_SEIZE, *thread, nullptr, nullptr), 0);
        traced = *thread;
        EXPECT_FALSE(app.answers(kPayloadCall));
    }
    ::waitpid(traced, nullptr, __WALL);
    EXPECT_EQ(exitStatus(m_sandbox->newestRelay()), 0);
}

}  // namespace
}  // namespace quil::host
