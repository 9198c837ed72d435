#include "tunnel-helper/tunnel_listener.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "helper_test_support.h"
#include "test_signing.h"
#include "tests/support/code_injection.h"
#include "tunnel-helper/helper_log.h"
#include "tunnel-helper/helper_protocol.h"
#include "tunnel-helper/network_activation.h"
#include "tunnel-helper/quil_helper_identity.h"
#include "tunnel-helper/tunnel_dns.h"
#include "quil_build_paths.h"

namespace quil::helper {
namespace {

using Json = nlohmann::json;
using CodeInjection = quil::test::CodeInjection;
using namespace std::chrono_literals;

constexpr const char* kTeam = "AB12CD34EF";

class DnsActivation : public NetworkActivation {
public:
    void activate(ActivationContext& context) override { context.dns.activate(); }
};

// Lines the helper logs while a test runs.
class LogLines {
public:
    LogLines() {
        HelperLog::setSink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_text.append(line);
        });
    }
    ~LogLines() { HelperLog::setSink({}); }
    bool contains(const std::string& text) const {
        std::lock_guard lock(m_mutex);
        return m_text.find(text) != std::string::npos;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

class TunnelListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Its clients are non-dumpable, as the app is: only root may read their /proc entries.
        if (!test::isRoot()) {
            GTEST_SKIP() << "the helper checks non-dumpable clients, which needs root";
        }
        const auto self = m_dir.path() / "helper-self";
        std::ofstream(self) << "the helper";
        m_authority.sign(self, kTeam, "local.tarsen.quilvpn.helper");
        m_app = test::copyProgram(QUIL_TEST_PEER_BINARY, m_dir.path(), "app");
        m_authority.sign(m_app, kTeam, QuilHelperIdentity::kClientIdentifier);
        m_listener = TunnelListener::create(listenerSettings());
        m_listener->resume();
    }

    // The settings of the listener on socket().
    ListenerSettings listenerSettings() {
        auto identity = std::make_shared<QuilHelperIdentity>(m_authority.anchorPem(),
                                                             m_dir.path() / "helper-self");
        ListenerSettings settings{socket(), identity, [this] {
                                        SessionEnvironment environment;
                                        environment.baseFolder = m_dir.path() / "base";
                                        environment.workerExecutable = [] {
                                            return std::filesystem::path(QUIL_FAKE_WORKER_BINARY);
                                        };
                                        environment.interfaces = m_interfaces;
                                        environment.dnsStore = m_dns;
                                        environment.activation = std::make_shared<DnsActivation>();
                                        environment.timings.cleanupRetry = 10ms;
                                        return environment;
                                    }};
        // Where root does not own the test's folder, the test configuration trusts it by name.
        if (!test::isRoot()) {
            settings.peerPolicy.trust.trustedFolders = {m_dir.path()};
        }
        settings.checkLimit = kCheckLimit;
        settings.firstCallLimit = kCheckLimit;
        return settings;
    }

    // Twice the product's limits for the check and the first call: a margin that a machine busy
    // at three times its cores meets.
    static constexpr auto kCheckLimit = 10s;

    // Peers never run as root unless a test says so: the helper refuses root clients.
    static test::PeerStart asUser(bool asRoot = false) {
        test::PeerStart start;
        if (test::isRoot() && !asRoot) {
            start.uid = test::kNobody;
        }
        return start;
    }

    std::unique_ptr<test::PeerProcess> start(const std::filesystem::path& program,
                                             std::vector<std::string> arguments,
                                             const test::PeerStart& how) {
        arguments.push_back(socket().string());
        return std::make_unique<test::PeerProcess>(program, arguments, how);
    }

    std::unique_ptr<test::PeerProcess> connect(const std::filesystem::path& program,
                                               bool asRoot = false) {
        return start(program, {}, asUser(asRoot));
    }

    std::filesystem::path socket() const { return m_dir.path() / "helper.sock"; }

    // Puts a listener that takes no connection until `resume` in the fixture's place: connections
    // wait in its queue, so that what a client does first is certainly done before its check.
    bool listenWithoutAccepting() {
        if (!m_listener->stop(kCheckLimit)) {
            return false;
        }
        m_listener = TunnelListener::create(listenerSettings());
        m_listener->listen();
        return true;
    }

    // A program that connects, leaves the connection to an unsigned child of its own and becomes
    // the app; given once it runs the app and has made itself non-dumpable, as the app does first.
    std::unique_ptr<test::PeerProcess> handedOffToTheApp() {
        const auto handOff = test::copyProgram(QUIL_TEST_PEER_BINARY, m_dir.path(), "hand-off");
        auto peer = start(handOff, {"--hand-off", m_app.string()}, asUser());
        struct stat app {};
        const bool became = ::stat(m_app.c_str(), &app) == 0 && test::waitUntil([&] {
            return ProcessInspection::executable(peer->pid()) ==
                       FileIdentity{app.st_dev, app.st_ino} &&
                   !ProcessInspection::attachable(peer->pid());
        });
        return became ? std::move(peer) : nullptr;
    }

    static std::optional<Json> call(test::PeerProcess& peer, const std::string& method,
                                    const Json& params = Json::object()) {
        static std::uint64_t id = 0;
        peer.send(Json{{"id", ++id}, {"method", method}, {"params", params}}.dump() + "\n");
        auto reply = peer.receive();
        if (reply && reply->value("id", std::uint64_t{0}) != id) {
            return std::nullopt;
        }
        return reply ? std::optional<Json>((*reply)["result"]) : std::nullopt;
    }

    static std::optional<Json> prepare(test::PeerProcess& peer) {
        const auto config = Json{{"outbounds", Json::array()}}.dump();
        return call(peer, "prepare",
                    {{"certificate", test::clientCertificate()},
                     {"config", HelperProtocol::encodeBase64(config)}});
    }

    // Admitted and answered.
    static bool served(test::PeerProcess& peer) {
        return peer.admitted() && call(peer, "health").has_value();
    }

    bool served(const std::filesystem::path& program, bool asRoot = false) {
        auto peer = connect(program, asRoot);
        return served(*peer);
    }

    // A signed copy of the app under another name.
    std::filesystem::path signedCopy(const std::string& name) {
        const auto copy = test::copyProgram(QUIL_TEST_PEER_BINARY, m_dir.path(), name);
        m_authority.sign(copy, kTeam, QuilHelperIdentity::kClientIdentifier);
        return copy;
    }

    LogLines m_log;
    test::TempDir m_dir;
    test::TestSigningAuthority m_authority;
    std::filesystem::path m_app;
    std::shared_ptr<test::FakeNetworkInterfaces> m_interfaces =
        std::make_shared<test::FakeNetworkInterfaces>();
    std::shared_ptr<test::FakeDnsStore> m_dns = std::make_shared<test::FakeDnsStore>();
    std::shared_ptr<TunnelListener> m_listener;
};

TEST_F(TunnelListenerTest, ServesASignedClientAndDropsOneThatSpeaksNonsense) {
    auto peer = connect(m_app);
    ASSERT_TRUE(peer->admitted());
    EXPECT_EQ(call(*peer, "health"), Json({{"version", 5}, {"workerRunning", false}}));
    EXPECT_EQ(call(*peer, "shutdown", {{"recovering", false}}), Json({{"success", true}}));
    peer->send("this is not a frame\n");
    EXPECT_EQ(peer->receive(), std::nullopt);
}

TEST_F(TunnelListenerTest, RefusesClientsWhoseCodeIsNotTheSignedApp) {
    const auto unsignedCopy = test::copyProgram(QUIL_TEST_PEER_BINARY, m_dir.path(), "unsigned");
    const auto otherTeam = test::copyProgram(QUIL_TEST_PEER_BINARY, m_dir.path(), "other-team");
    m_authority.sign(otherTeam, "ZZ12CD34EF", QuilHelperIdentity::kClientIdentifier);
    const auto otherIdentifier = test::copyProgram(QUIL_TEST_PEER_BINARY, m_dir.path(), "core");
    m_authority.sign(otherIdentifier, kTeam, QuilHelperIdentity::kCoreIdentifier);
    const auto modified = test::copyProgram(QUIL_TEST_PEER_BINARY, m_dir.path(), "modified");
    m_authority.sign(modified, kTeam, QuilHelperIdentity::kClientIdentifier);
    std::ofstream(modified, std::ios::app) << "tail";
    test::TestSigningAuthority stranger;
    const auto foreign = test::copyProgram(QUIL_TEST_PEER_BINARY, m_dir.path(), "foreign");
    stranger.sign(foreign, kTeam, QuilHelperIdentity::kClientIdentifier);

    for (const auto& program : {unsignedCopy, otherTeam, otherIdentifier, modified, foreign}) {
        EXPECT_FALSE(served(program)) << program.filename();
    }
    EXPECT_TRUE(served(m_app));
}

TEST_F(TunnelListenerTest, RefusesARootClientEvenWhenSigned) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "needs root to start a root client";
    }
    EXPECT_FALSE(served(m_app, true));
}

// A client whose code could have been changed since it was loaded is refused for that reason,
// even though its executable is the signed app; the app is served right after each.
TEST_F(TunnelListenerTest, RefusesTheAppWhenItsCodeCouldHaveBeenChanged) {
    // Any file can be mapped as code; this one others may write.
    const auto writable = test::copyProgram(QUIL_TEST_PEER_BINARY, m_dir.path(), "writable");
    std::filesystem::permissions(writable, std::filesystem::perms(0775));
    auto traced = asUser();
    traced.traced = true;
    // The leak check at its exit would need to trace it too.
    traced.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    // A library the system owns, so that only the variable itself can be what is refused.
    const std::string preload = "LD_PRELOAD=libc.so.6";
    auto preloaded = asUser();
    preloaded.environment = {preload, "ASAN_OPTIONS=verify_asan_link_order=0"};
    auto audited = asUser();
    audited.environment = {"LD_AUDIT=libc.so.6"};
    // A tracer from its first instruction that is gone before it connects.
    const auto injected = [](CodeInjection::Kind kind) {
        auto start = asUser();
        start.fromItsStart = [kind](pid_t peer) { return CodeInjection::afterStart(peer, kind); };
        return start;
    };
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        test::PeerStart start;
        const char* reason;
    };
    std::vector<Case> cases{
        {"traced", {}, traced, "traced by process"},
        {"loader preloads a library", {}, preloaded, "started with LD_PRELOAD"},
        {"loader audits", {}, audited, "started with LD_AUDIT"},
        {"runs code of a file others may write",
         {"--map", writable.string()},
         asUser(),
         "writable by group or others"},
        {"dumpable again", {"--dumpable"}, asUser(), "may attach to it"},
        {"its own code written over",
         {},
         injected(CodeInjection::Kind::writtenText),
         "written over since it was loaded"},
    };
    if (CodeInjection::canMakeAnonymousCode()) {
        cases.push_back({"code in anonymous memory",
                         {},
                         injected(CodeInjection::Kind::anonymousCode),
                         "runs code from anonymous memory"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = start(m_app, c.arguments, c.start);
        EXPECT_FALSE(peer->admitted());
        EXPECT_TRUE(test::waitUntil([&] { return m_log.contains(c.reason); }));
        peer->close();
        EXPECT_TRUE(served(m_app));
    }
}

// What the check saw at connect must still hold at every call: a client that is traced, or whose
// code is written over, once it was let in is not answered from then on.
TEST_F(TunnelListenerTest, RefusesACallOnceTheClientsCodeCouldHaveBeenChanged) {
    const struct {
        const char* name;
        std::function<bool(pid_t)> change;
        const char* reason;
    } cases[] = {
        {"a tracer attaches",
         [](pid_t peer) { return ::ptrace(PTRACE_SEIZE, peer, nullptr, nullptr) == 0; },
         "traced by process"},
        {"its own code written over", CodeInjection::writeIntoRunning,
         "written over since it was loaded"},
    };
    // The leak check at its exit would need to trace it, and a tracer may still be there.
    auto untracedAtExit = asUser();
    untracedAtExit.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = start(m_app, {}, untracedAtExit);
        ASSERT_TRUE(served(*peer));
        ASSERT_TRUE(c.change(peer->pid()));
        EXPECT_EQ(call(*peer, "health"), std::nullopt);
        EXPECT_TRUE(test::waitUntil([&] { return m_log.contains(c.reason); }));
        peer->close();
        EXPECT_TRUE(test::waitUntil([&] { return served(m_app); }));
    }
}

// Files the client names can neither stall the check nor make the helper read without bound:
// while each such client is being refused, the app is served within the check's time limit.
TEST_F(TunnelListenerTest, FilesNamedByTheClientCannotStallOrFloodTheCheck) {
    const auto fifo = signedCopy("fifo");
    const auto fifoSignature = QuilHelperIdentity::signaturePath(fifo);
    std::filesystem::remove(fifoSignature);
    ASSERT_EQ(::mkfifo(fifoSignature.c_str(), 0644), 0);
    const auto zero = signedCopy("zero");
    std::filesystem::remove(QuilHelperIdentity::signaturePath(zero));
    std::filesystem::create_symlink("/dev/zero", QuilHelperIdentity::signaturePath(zero));
    // Sparse: it takes no room, and still runs.
    const auto huge = signedCopy("huge");
    std::filesystem::resize_file(huge, std::uintmax_t{1} << 30);

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const struct {
        std::filesystem::path program;
        const char* reason;
    } cases[] = {
        {fifo, "fifo.sig: not a regular file"},
        {zero, "zero.sig: a symbolic link"},
        {huge, "huge: larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.filename());
        auto hostile = connect(c.program);
        EXPECT_TRUE(test::waitUntil([&] { return served(m_app); }, kCheckLimit));
        EXPECT_FALSE(hostile->admitted());
        EXPECT_TRUE(test::waitUntil([&] { return m_log.contains(c.reason); }));
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kilobytes";
}

// The identity is the process that was checked, not the connection: a process that connects,
// leaves the connection to an unsigned child and becomes the signed app is let in as the app, and
// gets nothing served to that child. What reached the helper before its check ended may have
// been written by other code too, and is refused.
TEST_F(TunnelListenerTest, ServesOnlyWhatTheCheckedProcessItselfSends) {
    ASSERT_TRUE(listenWithoutAccepting());
    auto peer = handedOffToTheApp();
    ASSERT_TRUE(peer);
    m_listener->resume();
    ASSERT_TRUE(peer->admitted());
    EXPECT_EQ(call(*peer, "health"), std::nullopt);
    EXPECT_TRUE(test::waitUntil([&] { return m_log.contains("not the checked client"); }));
    peer->close();
    EXPECT_TRUE(test::waitUntil([&] { return served(m_app); }));

    ASSERT_TRUE(listenWithoutAccepting());
    const auto frame = Json{{"id", 1}, {"method", "health"}, {"params", Json::object()}}.dump();
    auto eager = start(m_app, {"--send-first", frame + "\n"}, asUser());
    ASSERT_EQ(eager->receive(), Json({{"sent", true}}));
    m_listener->resume();
    EXPECT_FALSE(eager->admitted());
    EXPECT_TRUE(test::waitUntil([&] { return m_log.contains("wrote before the ready notice"); }));
    EXPECT_TRUE(served(m_app));
}

TEST_F(TunnelListenerTest, RefusesAClientWhoseCheckOutlastsItsLimit) {
    const auto self = m_dir.path() / "helper-self";
    ListenerSettings settings{m_dir.path() / "strict.sock",
                              std::make_shared<QuilHelperIdentity>(m_authority.anchorPem(), self),
                              [] { return SessionEnvironment(); }};
    settings.checkLimit = 0ms;
    auto strict = TunnelListener::create(std::move(settings));
    strict->resume();
    auto peer = start(m_app, {}, asUser());
    // Started against the fixture's socket; this one goes to the strict listener.
    auto timed = std::make_unique<test::PeerProcess>(
        m_app, std::vector<std::string>{(m_dir.path() / "strict.sock").string()}, asUser());
    EXPECT_FALSE(timed->admitted());
    EXPECT_TRUE(test::waitUntil([&] { return m_log.contains("took longer than 0 ms"); }));
    EXPECT_TRUE(served(*peer));
}

// A second client is told that the helper is busy, in place of the answer to its first call, and
// then let go; the first one is served on as before.
TEST_F(TunnelListenerTest, HoldsOneClientAtATime) {
    auto first = connect(m_app);
    ASSERT_TRUE(served(*first));
    auto second = connect(m_app);
    ASSERT_TRUE(second->admitted());
    second->send(Json{{"id", 1}, {"method", "health"}, {"params", Json::object()}}.dump() + "\n");
    EXPECT_EQ(second->receive(), Json({{"notice", "busy"}}));
    EXPECT_EQ(second->receive(), std::nullopt) << "the connection ends";
    EXPECT_TRUE(m_log.contains("another client is connected"));
    EXPECT_TRUE(call(*first, "health").has_value());
    first->close();
    EXPECT_TRUE(test::waitUntil([&] { return served(m_app); }));
}

// A connection proves nothing until its first call: neither a process that connects and then
// becomes the app nor the app itself keeps anyone out by holding a connection silent. Such a
// connection is dropped once its time for a first call has passed, which gives its user's place
// back.
TEST_F(TunnelListenerTest, AConnectionThatSendsNothingHoldsNoSlot) {
    // The process that connects is checked only once it runs the app and has made itself
    // non-dumpable, as the app does first: until then the listener takes no connection.
    ASSERT_TRUE(listenWithoutAccepting());
    auto becameTheApp = handedOffToTheApp();
    ASSERT_TRUE(becameTheApp);
    m_listener->resume();
    ASSERT_TRUE(becameTheApp->admitted());
    auto silentApp = connect(m_app);
    ASSERT_TRUE(silentApp->admitted());
    EXPECT_TRUE(served(m_app));
    EXPECT_FALSE(m_log.contains("another client is connected"));

    auto settings = listenerSettings();
    settings.socketPath = m_dir.path() / "impatient.sock";
    settings.firstCallLimit = 0ms;
    settings.maxChecksPerUser = 1;
    auto impatient = TunnelListener::create(std::move(settings));
    impatient->resume();
    // The second is let in only once the first has given its place back.
    for (int i = 0; i < 2; ++i) {
        auto silent = std::make_unique<test::PeerProcess>(
            m_app, std::vector<std::string>{(m_dir.path() / "impatient.sock").string()}, asUser());
        ASSERT_TRUE(silent->admitted()) << i;
        EXPECT_EQ(silent->receive(), std::nullopt) << i;
    }
    EXPECT_TRUE(m_log.contains("no call within 0 ms"));
}

TEST_F(TunnelListenerTest, SlotStaysTakenUntilTheSessionCleanupSucceeds) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "sessions need a root-owned data folder";
    }
    auto first = connect(m_app);
    ASSERT_TRUE(first->admitted());
    const auto prepared = prepare(*first);
    ASSERT_TRUE(prepared && (*prepared)["document"].is_string()) << prepared.value_or(Json());
    ASSERT_EQ(call(*first, "activateNetwork"), Json({{"success", true}, {"error", nullptr}}));
    ASSERT_EQ(m_dns->size(), 1u);

    m_dns->failRemoves(true);
    first->close();
    ASSERT_TRUE(test::waitUntil([&] { return m_dns->removeAttempts() >= 3; }));
    EXPECT_FALSE(served(m_app));

    m_dns->failRemoves(false);
    EXPECT_TRUE(test::waitUntil([&] { return served(m_app); }));
    EXPECT_EQ(m_dns->size(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.path() / "base"));
}

TEST_F(TunnelListenerTest, TellsTheClientWhenItsWorkerEnds) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "sessions need a root-owned data folder";
    }
    auto peer = connect(m_app);
    ASSERT_TRUE(peer->admitted());
    const auto prepared = prepare(*peer);
    ASSERT_TRUE(prepared && (*prepared)["document"].is_string());
    const auto document = Json::parse((*prepared)["document"].get<std::string>());
    ::kill(document["pid"].get<pid_t>(), SIGKILL);
    EXPECT_EQ(peer->receive(),
              Json({{"notice", "workerExited"}, {"sessionID", document["sessionID"]}}));
    EXPECT_EQ(call(*peer, "shutdown", {{"recovering", false}}), Json({{"success", true}}));
}

}  // namespace
}  // namespace quil::helper
