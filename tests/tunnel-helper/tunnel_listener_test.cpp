#include "tunnel-helper/tunnel_listener.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "helper_test_support.h"
#include "test_signing.h"
#include "tunnel-helper/helper_protocol.h"
#include "tunnel-helper/network_activation.h"
#include "tunnel-helper/quil_helper_identity.h"
#include "tunnel-helper/tunnel_dns.h"
#include "quil_build_paths.h"

namespace quil::helper {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTeam = "AB12CD34EF";

class DnsActivation : public NetworkActivation {
public:
    void activate(ActivationContext& context) override { context.dns.activate(); }
};

class TunnelListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto self = m_dir.path() / "helper-self";
        std::ofstream(self) << "the helper";
        m_authority.sign(self, kTeam, "local.tarsen.quilvpn.helper");
        m_app = test::copyProgram(QUIL_TEST_PEER_BINARY, m_dir.path(), "app");
        m_authority.sign(m_app, kTeam, QuilHelperIdentity::kClientIdentifier);

        auto identity = std::make_shared<QuilHelperIdentity>(m_authority.anchorPem(), self);
        m_listener =
            TunnelListener::create({m_dir.path() / "helper.sock", identity, [this] {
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
                                    }});
        m_listener->resume();
    }

    // Peers never run as root unless a test says so: the helper refuses root clients.
    std::unique_ptr<test::PeerProcess> connect(const std::filesystem::path& program,
                                               bool asRoot = false) {
        std::optional<uid_t> uid;
        if (test::isRoot() && !asRoot) {
            uid = test::kNobody;
        }
        return std::make_unique<test::PeerProcess>(program, m_dir.path() / "helper.sock", uid);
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

    bool served(const std::filesystem::path& program, bool asRoot = false) {
        auto peer = connect(program, asRoot);
        return call(*peer, "health").has_value();
    }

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

TEST_F(TunnelListenerTest, HoldsOneClientAtATime) {
    auto first = connect(m_app);
    ASSERT_TRUE(call(*first, "health"));
    EXPECT_FALSE(served(m_app));
    first->close();
    EXPECT_TRUE(test::waitUntil([&] { return served(m_app); }));
}

TEST_F(TunnelListenerTest, SlotStaysTakenUntilTheSessionCleanupSucceeds) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "sessions need a root-owned data folder";
    }
    auto first = connect(m_app);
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
