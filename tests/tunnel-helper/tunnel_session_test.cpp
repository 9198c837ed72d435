#include "tunnel-helper/tunnel_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "helper_test_support.h"
#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/helper_files.h"
#include "tunnel-helper/network_activation.h"
#include "tunnel-helper/tunnel_network_check.h"
#include "tunnel-helper/tunnel_network_error.h"
#include "quil_build_paths.h"

namespace quil::helper {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct PrepareResult {
    std::optional<std::string> document;
    std::optional<std::string> error;
    Json json() const { return Json::parse(document.value()); }
};

class FakeActivation : public NetworkActivation {
public:
    std::function<void(ActivationContext&)> behaviour = [](ActivationContext& context) {
        context.ownedTunnelInterface = "utun7";
        context.dns.activate();
    };
    void activate(ActivationContext& context) override { behaviour(context); }
};

std::string workerConfig(const Json& script = Json::object()) {
    return Json{{"outbounds", Json::array({{{"type", "direct"}}})}, {"fakeWorker", script}}.dump();
}

template <typename T>
T await(std::future<T> future) {
    if (future.wait_for(60s) != std::future_status::ready) {
        throw std::runtime_error("the session did not answer");
    }
    return future.get();
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

bool processGone(pid_t pid) {
    return ::kill(pid, 0) != 0;
}

class TunnelSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::isRoot()) {
            GTEST_SKIP() << "sessions need a root-owned data folder";
        }
        m_timings.replyWait = 10s;
        m_timings.inputClosedWait = 10s;
        m_timings.cleanupRetry = 10ms;
    }

    std::shared_ptr<TunnelSession> makeSession(
        std::shared_ptr<NetworkActivation> activation = nullptr) {
        SessionEnvironment environment;
        environment.baseFolder = base();
        environment.workerExecutable = [] {
            return std::filesystem::path(QUIL_FAKE_WORKER_BINARY);
        };
        environment.interfaces = m_interfaces;
        environment.dnsStore = m_dns;
        environment.activation = activation ? activation : m_activation;
        environment.timings = m_timings;
        return TunnelSession::create(std::move(environment), [this](const std::string& id) {
            std::lock_guard lock(m_mutex);
            m_exited.push_back(id);
        });
    }

    std::filesystem::path base() const { return m_dir.path() / "helper"; }

    std::vector<std::filesystem::path> sessionFolders() const {
        std::vector<std::filesystem::path> folders;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(base(), ignored)) {
            folders.push_back(entry.path());
        }
        return folders;
    }

    PrepareResult prepare(TunnelSession& session, const std::string& config,
                          const std::string& certificate = test::clientCertificate()) {
        std::promise<PrepareResult> result;
        session.prepare(certificate, config,
                        [&](std::optional<std::string> document, std::optional<std::string> error) {
                            result.set_value({std::move(document), std::move(error)});
                        });
        return await(result.get_future());
    }

    bool shutdown(TunnelSession& session, bool recovering) {
        std::promise<bool> result;
        session.shutdown(recovering, [&](bool success) { result.set_value(success); });
        return await(result.get_future());
    }

    std::pair<std::int64_t, bool> health(TunnelSession& session) {
        std::promise<std::pair<std::int64_t, bool>> result;
        session.health([&](std::int64_t version, bool running) {
            result.set_value({version, running});
        });
        return await(result.get_future());
    }

    std::pair<bool, std::optional<std::string>> activate(TunnelSession& session) {
        std::promise<std::pair<bool, std::optional<std::string>>> result;
        session.activateNetwork([&](bool success, std::optional<std::string> error) {
            result.set_value({success, std::move(error)});
        });
        return await(result.get_future());
    }

    std::vector<std::string> exited() {
        std::lock_guard lock(m_mutex);
        return m_exited;
    }

    void expectRefused(const PrepareResult& result) {
        EXPECT_FALSE(result.document);
        EXPECT_EQ(result.error, TunnelSession::kPrepareFailedText);
    }

    test::TempDir m_dir;
    SessionTimings m_timings;
    std::shared_ptr<test::FakeNetworkInterfaces> m_interfaces =
        std::make_shared<test::FakeNetworkInterfaces>();
    std::shared_ptr<test::FakeDnsStore> m_dns = std::make_shared<test::FakeDnsStore>();
    std::shared_ptr<FakeActivation> m_activation = std::make_shared<FakeActivation>();
    std::mutex m_mutex;
    std::vector<std::string> m_exited;
};

TEST_F(TunnelSessionTest, PrepareRunsTheWorkerInAPrivateFolderAndAnswersItsDocument) {
    auto session = makeSession();
    EXPECT_EQ(health(*session), std::make_pair(std::int64_t{5}, false));
    const auto config = workerConfig();
    const auto result = prepare(*session, config);
    ASSERT_TRUE(result.document) << result.error.value_or("");
    EXPECT_FALSE(result.error);

    const auto document = result.json();
    const auto id = document["sessionID"].get<std::string>();
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << id;
    const auto folder = base() / id;
    EXPECT_EQ(document["configPath"], (folder / "profile.json").string());
    EXPECT_EQ(document["port"], 40123);
    EXPECT_EQ(document["certificate"], "-----BEGIN CERTIFICATE-----\nfake\n");
    EXPECT_EQ(document["extra"], "kept");
    EXPECT_EQ(document["request"], Json({{"certificate", test::clientCertificate()}}));
    EXPECT_EQ(document["arguments"], Json({"--core-worker", folder.string()}));
    EXPECT_EQ(document["environment"], Json({"PATH=/usr/bin:/bin", "TMPDIR=" + folder.string()}));
    // Nothing of the helper's reaches the worker but its three standard streams.
    EXPECT_EQ(document["descriptors"], Json({0, 1, 2}));

    EXPECT_EQ(modeOf(base()), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "data"), 0700u);
    EXPECT_EQ(modeOf(folder / "profile.json"), 0600u);
    EXPECT_EQ(HelperFiles::read(folder / "profile.json"), config);
    EXPECT_EQ(health(*session), std::make_pair(std::int64_t{5}, true));

    const auto pid = document["pid"].get<pid_t>();
    EXPECT_TRUE(shutdown(*session, false));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(health(*session), std::make_pair(std::int64_t{5}, false));
}

TEST_F(TunnelSessionTest, RefusedInputRunsNothingAndLeavesNoFolder) {
    const struct {
        const char* name;
        std::string certificate;
        std::string config;
    } cases[] = {
        {"certificate with a key", test::clientCertificate() + "-----BEGIN PRIVATE KEY-----\n",
         workerConfig()},
        {"not a certificate", "hello", workerConfig()},
        {"empty configuration", test::clientCertificate(), ""},
        {"not JSON", test::clientCertificate(), "{"},
        {"array", test::clientCertificate(), "[]"},
        {"log key", test::clientCertificate(), R"({"log":{"output":"/etc/passwd"}})"},
        {"file path", test::clientCertificate(), R"({"route":{"geoip_path":"/x"}})"},
        {"too deep", test::clientCertificate(),
         R"({"a":)" + std::string(41, '[') + std::string(41, ']') + "}"},
    };
    auto session = makeSession();
    for (const auto& c : cases) {
        expectRefused(prepare(*session, c.config, c.certificate));
        EXPECT_TRUE(sessionFolders().empty()) << c.name;
        EXPECT_EQ(health(*session).second, false) << c.name;
    }
}

TEST_F(TunnelSessionTest, InsecureBaseFolderFailsEveryPrepare) {
    const auto realFolder = m_dir.path() / "real";
    std::filesystem::create_directory(realFolder);
    std::filesystem::permissions(realFolder, std::filesystem::perms(0700));
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"mode 0755",
         [&] {
             std::filesystem::create_directory(base());
             std::filesystem::permissions(base(), std::filesystem::perms(0755));
         }},
        {"owned by another user",
         [&] {
             std::filesystem::create_directory(base());
             std::filesystem::permissions(base(), std::filesystem::perms(0700));
             ASSERT_EQ(::chown(base().c_str(), test::kNobody, test::kNobody), 0);
         }},
        {"symbolic link to a root-only folder",
         [&] { std::filesystem::create_directory_symlink(realFolder, base()); }},
        {"a file", [&] { HelperFiles::writeAtomically(base(), "x"); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(base());
        c.arrange();
        auto session = makeSession();
        expectRefused(prepare(*session, workerConfig()));
        EXPECT_TRUE(std::filesystem::is_empty(realFolder)) << c.name;
        if (std::filesystem::is_directory(base()) && !std::filesystem::is_symlink(base())) {
            EXPECT_TRUE(sessionFolders().empty()) << c.name;
        }
    }
}

TEST_F(TunnelSessionTest, SecondPrepareWhileRunningFailsAndStopsTheRunningWorker) {
    auto session = makeSession();
    const auto first = prepare(*session, workerConfig());
    ASSERT_TRUE(first.document);
    const auto pid = first.json()["pid"].get<pid_t>();

    expectRefused(prepare(*session, workerConfig()));
    EXPECT_TRUE(processGone(pid));
    EXPECT_TRUE(sessionFolders().empty());

    const auto third = prepare(*session, workerConfig());
    ASSERT_TRUE(third.document);
    EXPECT_NE(third.json()["sessionID"], first.json()["sessionID"]);
    EXPECT_TRUE(shutdown(*session, false));
}

TEST_F(TunnelSessionTest, WorkerThatEndsByItselfIsReportedAndTheNextPrepareCleansUp) {
    auto session = makeSession();
    const auto result = prepare(*session, workerConfig());
    ASSERT_TRUE(result.document);
    ASSERT_EQ(activate(*session).first, true);
    ASSERT_EQ(m_dns->size(), 1u);
    const auto id = result.json()["sessionID"].get<std::string>();

    ::kill(result.json()["pid"].get<pid_t>(), SIGKILL);
    ASSERT_TRUE(test::waitUntil([&] { return !exited().empty(); }));
    EXPECT_EQ(exited(), std::vector<std::string>{id});
    EXPECT_EQ(m_dns->size(), 0u);
    EXPECT_EQ(health(*session), std::make_pair(std::int64_t{5}, false));
    EXPECT_TRUE(std::filesystem::exists(base() / id));

    expectRefused(prepare(*session, workerConfig()));
    EXPECT_TRUE(sessionFolders().empty());
    EXPECT_TRUE(prepare(*session, workerConfig()).document);
    EXPECT_TRUE(shutdown(*session, false));
    EXPECT_EQ(exited().size(), 1u);
}

TEST_F(TunnelSessionTest, UnusableWorkerRepliesFailThePrepare) {
    // Only the silent worker is meant to run out of time; every other case must be decided by
    // what its worker replies, so it gets the fixture's wait, a margin that a machine busy at
    // three times its cores meets for a worker's start.
    const auto fixtureWait = m_timings.replyWait;
    const struct {
        const char* name;
        Json script;
        bool succeeds;
        std::chrono::milliseconds replyWait;
    } cases[] = {
        {"longest line", {{"mode", "line"}, {"length", 16383}}, true, fixtureWait},
        {"line at the limit without a line feed",
         {{"mode", "unterminated"}, {"length", 16384}},
         false,
         fixtureWait},
        {"no reply in time", {{"mode", "silent"}}, false, 1s},
        {"not JSON", {{"mode", "garbage"}}, false, fixtureWait},
        {"no port", {{"mode", "noPort"}}, false, fixtureWait},
        {"worker gone before the check", {{"mode", "goneBeforeReply"}}, false, fixtureWait},
    };
    for (const auto& c : cases) {
        m_timings.replyWait = c.replyWait;
        auto session = makeSession();
        const auto result = prepare(*session, workerConfig(c.script));
        EXPECT_EQ(result.document.has_value(), c.succeeds) << c.name;
        if (!c.succeeds) {
            EXPECT_EQ(result.error, TunnelSession::kPrepareFailedText) << c.name;
            EXPECT_TRUE(sessionFolders().empty()) << c.name;
        }
        EXPECT_TRUE(shutdown(*session, false)) << c.name;
    }
}

TEST_F(TunnelSessionTest, WorkerThatIgnoresItsStopIsKilled) {
    m_timings.inputClosedWait = 50ms;
    m_timings.terminateWait = 50ms;
    auto session = makeSession();
    const auto result = prepare(*session, workerConfig({{"mode", "stubborn"}}));
    ASSERT_TRUE(result.document);
    EXPECT_TRUE(shutdown(*session, false));
    EXPECT_TRUE(processGone(result.json()["pid"].get<pid_t>()));
    EXPECT_TRUE(sessionFolders().empty());
}

TEST_F(TunnelSessionTest, ShutdownOfAFreshSession) {
    const InterfaceMap clean = {{"lo", "127.0.0.1"}};
    const InterfaceMap tunnelLeft = {{"lo", "127.0.0.1"}, {"utun2", "172.19.0.1"}};
    const struct {
        const char* name;
        std::optional<InterfaceMap> interfaces;
        bool recovering;
        bool success;
    } cases[] = {
        {"recovering, clean", clean, true, true},
        {"recovering, a tunnel interface left", tunnelLeft, true, false},
        {"recovering, interfaces unreadable", std::nullopt, true, false},
        {"not recovering, interfaces unreadable", std::nullopt, false, true},
        {"not recovering, a tunnel interface left", tunnelLeft, false, true},
    };
    for (const auto& c : cases) {
        m_interfaces->set(c.interfaces);
        EXPECT_EQ(shutdown(*makeSession(), c.recovering), c.success) << c.name;
    }
}

TEST_F(TunnelSessionTest, ShutdownKeepsEverythingWhileTheTunnelOutlivesTheWorker) {
    auto session = makeSession();
    const auto result = prepare(*session, workerConfig());
    ASSERT_TRUE(result.document);
    const auto folder = base() / result.json()["sessionID"].get<std::string>();
    ASSERT_TRUE(activate(*session).first);

    m_dns->failRemoves(true);
    EXPECT_FALSE(shutdown(*session, false));
    EXPECT_TRUE(std::filesystem::exists(folder));
    m_dns->failRemoves(false);
    m_interfaces->set(InterfaceMap{{"lo", "127.0.0.1"}, {"utun7", "172.19.0.1"}});
    EXPECT_FALSE(shutdown(*session, false));
    EXPECT_EQ(m_dns->size(), 0u);
    EXPECT_TRUE(std::filesystem::exists(folder));

    m_interfaces->set(InterfaceMap{{"lo", "127.0.0.1"}});
    EXPECT_TRUE(shutdown(*session, false));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(TunnelSessionTest, ActivateNetworkAnswersOneFixedTextPerFailure) {
    auto session = makeSession();
    EXPECT_EQ(activate(*session),
              std::make_pair(false, std::optional<std::string>(TunnelSession::kMissingTunnelText)));
    ASSERT_TRUE(prepare(*session, workerConfig()).document);
    const struct {
        std::function<void(ActivationContext&)> behaviour;
        const char* text;
    } cases[] = {
        {[](ActivationContext&) {
             throw TunnelNetworkError(TunnelNetworkErrorKind::routeConflict);
         },
         TunnelSession::kRouteConflictText},
        {[](ActivationContext&) {
             throw TunnelNetworkError(TunnelNetworkErrorKind::dnsUnavailable);
         },
         TunnelSession::kDnsUnavailableText},
        {[](ActivationContext&) {
             throw TunnelNetworkError(TunnelNetworkErrorKind::missingTunnel);
         },
         TunnelSession::kMissingTunnelText},
        {[](ActivationContext&) { throw std::runtime_error("route tool failed"); },
         TunnelSession::kMissingTunnelText},
    };
    for (const auto& c : cases) {
        m_activation->behaviour = c.behaviour;
        EXPECT_EQ(activate(*session), std::make_pair(false, std::optional<std::string>(c.text)));
    }
    m_activation->behaviour = [](ActivationContext& context) { context.dns.activate(); };
    EXPECT_EQ(activate(*session), std::make_pair(true, std::optional<std::string>()));
    EXPECT_TRUE(shutdown(*session, false));
}

// The session with the real checks behind it; the test plays the core's effective
// configuration, the interfaces and the route tool.
TEST_F(TunnelSessionTest, EveryFailedTunnelCheckAnswersFalseInTime) {
    const auto tool = m_dir.path() / "route-tool";
    // A shell's start is a margin that a machine busy at three times its cores meets within the
    // limit; the hanging tool would answer only after a minute, so the limit still ends its wait.
    auto session = makeSession(std::make_shared<TunnelNetworkCheck>(
        m_interfaces, RouteQuery({tool, std::chrono::seconds(5)})));
    const auto prepared = prepare(*session, workerConfig());
    ASSERT_TRUE(prepared.document);
    const auto effectiveConfig =
        std::filesystem::path(prepared.json()["configPath"].get<std::string>()).parent_path() /
        TunnelNetworkCheck::kEffectiveConfig;
    const InterfaceMap withTunnel{{"lo", "127.0.0.1"}, {"utun4", "172.19.0.1"}};
    const InterfaceMap withoutTunnel{{"lo", "127.0.0.1"}};
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        const char* routes;
        InterfaceMap interfaces;
        const char* text;
    } cases[] = {
        {"route conflict", {}, "8.8.8.8) echo \"8.8.8.8 dev wg0 src 10.9.0.2\" ;;", withTunnel,
         TunnelSession::kRouteConflictText},
        // A tool that would answer after a minute: only the route limit ends the wait.
        {"hanging route tool", {}, "1.1.1.1) exec /bin/sleep 60 ;;", withTunnel,
         TunnelSession::kRouteConflictText},
        {"missing interface", {}, "", withoutTunnel, TunnelSession::kMissingTunnelText},
        {"no tun inbound", [](Json& config) { config["inbounds"].erase(1); }, "", withTunnel,
         TunnelSession::kMissingTunnelText},
        {"no DNS rule", [](Json& config) { config["route"]["rules"].erase(0); }, "", withTunnel,
         TunnelSession::kMissingTunnelText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = test::tunnelConfig();
        if (c.change) {
            c.change(config);
        }
        std::ofstream(effectiveConfig, std::ios::trunc) << config.dump();
        test::writeRouteTool(tool, c.routes);
        m_interfaces->set(c.interfaces);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(activate(*session), std::make_pair(false, std::optional<std::string>(c.text)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(m_dns->size(), 0u);
    }

    std::ofstream(effectiveConfig, std::ios::trunc) << test::tunnelConfig().dump();
    test::writeRouteTool(tool, "");
    m_interfaces->set(withTunnel);
    EXPECT_EQ(activate(*session), std::make_pair(true, std::optional<std::string>()));
    EXPECT_EQ(m_dns->size(), 1u);
    m_interfaces->set(withoutTunnel);
    EXPECT_TRUE(shutdown(*session, false));
    EXPECT_EQ(m_dns->size(), 0u);
}

TEST_F(TunnelSessionTest, InvalidationRetriesCleanupUntilItSucceeds) {
    auto session = makeSession();
    ASSERT_TRUE(prepare(*session, workerConfig()).document);
    ASSERT_TRUE(activate(*session).first);
    m_dns->failRemoves(true);

    std::promise<bool> completed;
    session->invalidate([&](bool clean) { completed.set_value(clean); });
    auto done = completed.get_future();
    ASSERT_TRUE(test::waitUntil([&] { return m_dns->removeAttempts() >= 3; }));
    EXPECT_NE(done.wait_for(0s), std::future_status::ready);

    m_dns->failRemoves(false);
    EXPECT_TRUE(await(std::move(done)));
    EXPECT_TRUE(sessionFolders().empty());
    expectRefused(prepare(*session, workerConfig()));
}

TEST(TunnelSessionReadLineTest, ReadsOneLineAndLeavesTheRest) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    HelperFiles::writeAll(writeEnd.get(), "abc\nrest");
    EXPECT_EQ(TunnelSession::readLine(readEnd.get(), 4), "abc");
    EXPECT_THROW(TunnelSession::readLine(readEnd.get(), 4), HelperError);  // "rest" fills the limit
    EXPECT_THROW(TunnelSession::readLine(readEnd.get(), 0), HelperError);
    writeEnd.reset();
    try {
        TunnelSession::readLine(readEnd.get(), 10);
        ADD_FAILURE();
    } catch (const HelperError& error) {
        EXPECT_EQ(error.kind(), HelperErrorKind::unavailable);
    }
}

}  // namespace
}  // namespace quil::helper
