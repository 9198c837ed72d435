/*
 * Drives a CoreEngine in-process, without gRPC, through options, start, stop, parse and account
 * generation. The fixture gives the engine three separate temporary folders and records the
 * reports its status hub publishes, so a test can compare both the returned report and the
 * published sequence. Options are set before a start, because the start builds the running
 * configuration from them. A profile reaches the engine either as a file path or as inline text,
 * and a refusal comes back as a report or outcome, not as an exception.
 */
#include "nimbrel-core/core_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "core_test_support.h"
#include "nimbrel-core/private_file.h"
#include "nimbrel-core/profile_policy.h"

namespace nimbrel {
namespace {

using nlohmann::ordered_json;

constexpr const char* kLink =
    "hysteria2://secret@hy.example.net:443?obfs=salamander&obfs-password=o#HY";

class CoreEngineTest : public testing::Test {
protected:
    // The engine takes the folders' paths, so the three TempFolder members must stay declared
    // above it. Subscribing waits for the constructor body because the callback writes to
    // m_statuses, which is declared after the engine and does not exist while the engine is being
    // built.
    CoreEngineTest()
        : m_engine(CoreFolders{m_base.path(), m_work.path(), m_temp.path()}, CoreRole::InApp, {}) {
        m_statusId = m_engine.statusHub().subscribe(
            [this](const CoreReport& report) { m_statuses.push_back(report); });
    }
    // Members die in reverse order, m_statuses before m_engine. Without this a report published
    // while the engine shuts down would be appended to a destroyed vector.
    ~CoreEngineTest() override { m_engine.statusHub().unsubscribe(m_statusId); }

    std::filesystem::path write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path) << text;
        return path;
    }
    std::vector<CoreState> states() const {
        std::vector<CoreState> out;
        for (const auto& report : m_statuses)
            out.push_back(report.state);
        return out;
    }

    test::TempFolder m_base;
    test::TempFolder m_work;
    test::TempFolder m_temp;
    CoreEngine m_engine;
    std::vector<CoreReport> m_statuses;
    std::uint64_t m_statusId = 0;
};

TEST_F(CoreEngineTest, StartAndStopPublishTheStatesAndManageTheEffectiveConfig) {
    ASSERT_EQ(m_engine.changeOptions(R"({"enable-tun": true, "mixed-port": 0})").kind,
              MessageKind::Empty);
    // The file holds a bare link despite its .json name, so the start has to turn it into an
    // outbound itself; the tag "HY" checked below is the link's fragment.
    const auto profile = write(m_work.path() / "p.json", kLink);
    EXPECT_FALSE(m_engine.countsTraffic()) << "no tunnel, no ticks";
    const auto started = m_engine.start(StartCommand{profile, {}, "Profile"});
    EXPECT_EQ(started, (CoreReport{CoreState::Started, MessageKind::Empty, {}}));
    EXPECT_TRUE(m_engine.countsTraffic());

    const auto configPath = m_work.path() / "data/current-config.json";
    // The limit is 1 << 20 = 1048576 bytes. A failed read makes value() throw, which fails the
    // test here and not at a later lookup.
    const auto config = ordered_json::parse(PrivateFile::read(configPath, 1 << 20).value());
    const auto& tun = config["inbounds"][0];
    EXPECT_EQ(tun["type"], "tun");
    EXPECT_EQ(tun["auto_route"], true);
    EXPECT_EQ(tun["address"], ordered_json::array({"172.19.0.1/28"}));
    EXPECT_EQ(config["route"]["rules"][0]["action"], "hijack-dns");
    EXPECT_EQ(config["outbounds"][0]["tag"], "HY");

    EXPECT_EQ(m_engine.start(StartCommand{profile, {}, "Profile"}).kind,
              MessageKind::AlreadyStarted);
    EXPECT_EQ(m_engine.stop(), (CoreReport{CoreState::Stopped, MessageKind::Empty, {}}));
    EXPECT_FALSE(m_engine.countsTraffic());
    // The effective configuration exists only while the core runs; a file left here would outlive
    // the stop.
    EXPECT_FALSE(std::filesystem::exists(configPath));
    EXPECT_EQ(m_engine.stop().kind, MessageKind::AlreadyStopped);
    // Five states for two starts and two stops: the repeated start and the repeated stop are
    // answered to their caller but add nothing to the published sequence.
    EXPECT_EQ(states(), (std::vector{CoreState::Stopped, CoreState::Starting, CoreState::Started,
                                     CoreState::Stopping, CoreState::Stopped}));
}

TEST_F(CoreEngineTest, StartRefusalsNameTheirReason) {
    struct Case {
        StartCommand command;
        MessageKind kind;
    };
    // Resolves to the directory that holds m_base, where no TempFolder cleans up; hence the
    // explicit remove at the end.
    const auto outside = write(m_base.path() / ".." / "outside.json", kLink);
    // The outside file exists and holds a valid link, so only its place can be the reason for
    // refusing it. The fourth path starts inside the work folder: work/../<work>/x is work/x, the
    // next two ".." lead to the parent of work, and the path ends at the same outside.json. The
    // last case is readable JSON and fails on its content, which gives the parsing error instead
    // of the reading one.
    const Case cases[] = {
        {StartCommand{}, MessageKind::EmptyConfiguration},
        {StartCommand{(m_work.path() / "missing.json").string(), {}, {}},
         MessageKind::ErrorReadingConfig},
        {StartCommand{outside.string(), {}, {}}, MessageKind::ErrorReadingConfig},
        {StartCommand{
             (m_work.path() / "../" / m_work.path().filename() / "x/../../outside.json").string(),
             {},
             {}},
         MessageKind::ErrorReadingConfig},
        {StartCommand{{}, R"({"log": {}, "outbounds": []})", {}}, MessageKind::ErrorParsingConfig},
    };
    for (const auto& c : cases) {
        const auto report = m_engine.start(c.command);
        EXPECT_EQ(report.state, CoreState::Stopped);
        EXPECT_EQ(report.kind, c.kind) << report.message;
    }
    std::filesystem::remove(outside);
    EXPECT_EQ(m_statuses.back().state, CoreState::Stopped);
}

TEST_F(CoreEngineTest, AFaultSwitchRefusesStartWithTheChosenType) {
    ASSERT_EQ(m_engine
                  .changeOptions(R"({"stand-in-faults": {"fail-start": "START_SERVICE",
        "fail-start-message": "tun interface: operation not permitted"}})")
                  .kind,
              MessageKind::Empty);
    const auto report = m_engine.start(StartCommand{{}, kLink, {}});
    // The link itself is valid, so the refusal comes from the switch alone: "START_SERVICE"
    // selects the message kind and the message text is passed on unchanged.
    EXPECT_EQ(report, (CoreReport{CoreState::Stopped, MessageKind::StartService,
                                  "tun interface: operation not permitted"}));
}

TEST_F(CoreEngineTest, MalformedOptionsAreRefusedWhole) {
    ASSERT_EQ(m_engine.changeOptions(R"({"mixed-port": 1234})").kind, MessageKind::Empty);
    // The entries cover text that is not JSON, JSON that is not an object, wrong value types (a
    // string port, a number for a boolean) and names outside the known set (a log level, a fault
    // kind).
    for (const char* bad :
         {"not json", "[1]", R"({"mixed-port": "x"})", R"({"log-level": "loud"})",
          R"({"enable-tun": 1})", R"({"stand-in-faults": {"fail-start": "NOPE"}})"}) {
        const auto report = m_engine.changeOptions(bad);
        EXPECT_EQ(report.kind, MessageKind::ErrorParsingConfig) << bad;
        EXPECT_EQ(report.state, CoreState::Stopped);
    }
}

TEST_F(CoreEngineTest, StartServesTheMixedPortUntilStop) {
    test::EchoServer echo;
    const int port = test::freeLoopbackPort();
    ASSERT_EQ(m_engine.changeOptions(R"({"mixed-port": )" + std::to_string(port) + "}").kind,
              MessageKind::Empty);
    ASSERT_EQ(m_engine.start(StartCommand{{}, kLink, {}}).state, CoreState::Started);
    const int client = test::connectLoopback(port);
    ASSERT_GE(client, 0);
    const std::string request =
        "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
    ::send(client, request.data(), request.size(), 0);
    EXPECT_TRUE(test::readUntil(client, "\r\n\r\n").starts_with("HTTP/1.1 200"));
    ::close(client);
    m_engine.stop();
    // Checked straight after stop, so the listening socket has to be closed by the time stop
    // returns.
    EXPECT_EQ(test::connectLoopback(port), -1);
}

TEST_F(CoreEngineTest, ParseReadsTheTempFileAndWritesTheProfileThePolicyAdmits) {
    const auto temp =
        write(m_temp.path() / "in.txt", std::string(kLink) +
                                            "\nvless://6c1f2a3b-1234-4abc-9def-0123456789ab@"
                                            "h.example:443?type=ws&security=tls&path=%2Fw\n");
    const auto target = m_work.path() / "profile.json";
    // Content is left empty, so the links come from the temp file; its two lines become the two
    // outbounds counted below.
    const auto outcome = m_engine.parse(ParseCommand{{}, target.string(), temp.string()});
    ASSERT_TRUE(outcome.ok) << outcome.message;
    const auto written = PrivateFile::read(target, 1 << 20);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, outcome.content);
    const auto profile = ordered_json::parse(*written);
    EXPECT_TRUE(ProfilePolicy::admits(profile));
    EXPECT_EQ(profile["outbounds"].size(), 2u);
    // Read and write for the owner is 0400 | 0200 = 0600. Masking with perms::all compares the
    // nine permission bits.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CoreEngineTest, ParseRefusesPathsOutsideItsFoldersAndBadContent) {
    const auto outside = std::filesystem::path("/etc/hostname");
    EXPECT_FALSE(m_engine.parse(ParseCommand{{}, {}, outside.string()}).ok);
    // The link is valid, so the path alone must cause the refusal: "/tmp/.." is the root, which
    // makes the target a file in /etc.
    EXPECT_FALSE(
        m_engine.parse(ParseCommand{kLink, "/tmp/../etc/nimbrel-should-not-exist", {}}).ok);
    EXPECT_FALSE(std::filesystem::exists("/etc/nimbrel-should-not-exist"));
    // Beside the folders, where the core's user may write: refused with a reason, nothing written.
    const auto beside = m_base.path().parent_path() / (m_base.path().filename().string() + ".json");
    // For a base folder /tmp/nimbrel-ab the target is /tmp/nimbrel-ab.json. The folder's path is a
    // plain string prefix of it, so a check that compared text without path boundaries would let
    // it through.
    const auto refused = m_engine.parse(ParseCommand{kLink, beside.string(), {}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "the path lies outside the core's folders");
    EXPECT_FALSE(std::filesystem::exists(beside));
    const auto bad = m_engine.parse(ParseCommand{"vless://nope", {}, {}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.content.empty());
    EXPECT_FALSE(bad.message.empty());
}

TEST_F(CoreEngineTest, WarpAccountsAreMadeLocallyAndKeepAGivenAccount) {
    const auto fresh = m_engine.generateWarp(WarpRequest{});
    ASSERT_TRUE(fresh.has_value());
    // Base64 with padding turns 32 bytes into 44 characters: 11 groups of four, the last one
    // ending in "=".
    EXPECT_EQ(fresh->privateKey.size(), 44u);
    EXPECT_EQ(fresh->peerPublicKey.size(), 44u);
    EXPECT_FALSE(fresh->accountId.empty());
    const auto again = m_engine.generateWarp(WarpRequest{"", "acc", "tok"});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->accountId, "acc");
    EXPECT_EQ(again->accessToken, "tok");
    // A given account keeps its id and token, while the key pair is made anew on each of these
    // calls.
    EXPECT_NE(again->privateKey, fresh->privateKey);
}

}  // namespace
}  // namespace nimbrel
