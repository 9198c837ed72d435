/*
 * Starts the whole service on a folder, drives it over HTTPS, stops it and then looks at what the
 * folder holds or starts again on it. The inner blocks matter: a fixture stops its service when it
 * goes out of scope, so files are read, changed or reused only after that. Values needed
 * afterwards, such as grants, secrets and the authority's certificate, are therefore declared
 * before the block. Between them the tests cover file modes, state kept across restarts, secrets
 * kept out of databases and logs, and a start that must be refused.
 */
#include "service/quil_service.h"

#include "service/service_codec.h"
#include "service/service_store.h"
#include "service/support_store.h"
#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quil::service {
namespace {

using namespace std::chrono_literals;
using test::Json;

// A file that cannot be opened reads as an empty string, not as an error. That is why the searches
// for secrets in the log come after a check that an expected request is in it.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The mask drops the file type, so a regular file's 0100600 becomes 0600. If stat fails, the
// zeroed struct gives 0, which matches no expected mode, so a missing file fails the test too.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Each test gets its own object and so its own random folder name, which lets tests run side by
// side. Fixtures are locals of the test bodies, so their services have stopped before TearDown
// deletes the folder.
class QuilServiceTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("quil-service-test-" + codec::randomId());
};

TEST_F(QuilServiceTest, FirstStartMakesAPrivateFolderAndPublishesTheEndpoint) {
    // Neither "nested" nor "service" exists yet, so the parent has to be made as well.
    ServiceFixture fixture({.dataDir = folder / "nested" / "service"});
    const auto data = fixture.dataDir();
    EXPECT_EQ(modeOf(data), 0700u);
    // The certificate ca.pem is not in this list: it is what clients are given to trust, and
    // endpoint.json points them to it.
    for (const char* secret : {"ca-key.pem", "server-key.pem", "token.key", "service.sqlite", "support.sqlite",
                               "console-device.json", "endpoint.json"}) {
        EXPECT_EQ(modeOf(data / secret), 0600u) << secret;
    }
    const Json endpoint = Json::parse(fileBytes(data / "endpoint.json"));
    EXPECT_EQ(endpoint["origin"], "https://localhost:" + std::to_string(fixture.port()));
    EXPECT_EQ(endpoint["ca"], (data / "ca.pem").string());
    EXPECT_EQ(fileBytes(data / "ca.pem"), fixture.caPem());
}

// The first run uses up an invitation and keeps its grant; the second run must know both. The old
// grant still opens the session and shows the same pending invitation, and the used token is still
// refused as used, not as unknown.
TEST_F(QuilServiceTest, ARestartLosesNothing) {
    std::string grant;
    std::string usedToken;
    std::string caPem;
    Json pending;
    {
        ServiceFixture fixture({.dataDir = folder});
        test::ServiceClient client(fixture);
        usedToken = fixture.demoInvitationToken();
        grant = client.postJson("/api/access/v1/activate", test::claimFor(usedToken)).json()["grant"];
        pending = client.getWithGrant("/api/access/v1/invitation", grant).json();
        caPem = fixture.caPem();
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "endpoint.json")) << "removed when the service stops";
    ServiceFixture fixture({.dataDir = folder});
    test::ServiceClient client(fixture);  // trusts the CA read back from the folder
    EXPECT_EQ(fixture.caPem(), caPem);
    fixture.clock().advance(5s);
    const auto seen = client.postJson("/api/access/v1/seen", Json{{"device", {{"platform", "macos"}, {"model", "M"}, {"version", "1"}}}}, grant);
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(client.getWithGrant("/api/access/v1/invitation", grant).json()["id"], pending["id"]);
    EXPECT_EQ(client.postJson("/api/access/v1/activate", test::claimFor(usedToken)).error(), "invitation_used");
}

TEST_F(QuilServiceTest, TheDatabaseAndTheLogHoldNoTokenOrSecret) {
    std::vector<std::string> secrets;
    {
        ServiceFixture fixture({.dataDir = folder});
        test::ServiceClient client(fixture);
        const std::string token = fixture.demoInvitationToken();
        const Json claim = test::claimFor(token);
        const Json session = client.postJson("/api/access/v1/activate", claim).json();
        const std::string grant = session["grant"];
        const std::string userId = session["user_id"];
        fixture.clock().advance(5s);
        const std::string invitation = client.getWithGrant("/api/access/v1/invitation", grant).json()["url"];
        const std::string telegram = client.postJson("/api/access/v1/telegram-proxy/share", Json::object(), grant).json()["tg_url"];
        // The answers to these three requests are not looked at. They send the grant, the app
        // token and the subscription link through the service, so that a handler or log line that
        // wrote one down would be caught below.
        client.getWithGrant("/api/access/v1/profile", grant);
        client.get("/api/app/v1/profile", test::ServiceClient::bearer(fixture.appToken(userId)));
        client.get(fixture.subscriptionLinkPath(userId) + "?format=raw");
        // Only the secret part of each credential is kept, because a search for the whole string
        // would miss a secret stored apart from its identifier. The invitation token, for example,
        // is 76 characters: substr(33) skips the first 33 and leaves 43. For the proxy link, 9
        // skips the seven characters of "secret=" and two more, and the next 32 are taken.
        secrets = {grant.substr(grant.rfind('.') + 1), token.substr(33), claim["claim_secret"],
                   invitation.substr(invitation.rfind('.') + 1), telegram.substr(telegram.find("secret=") + 9, 32),
                   fixture.appToken(userId).substr(32), fixture.subscriptionLinkPath(userId).substr(33, 43)};
    }
    const std::string database = fileBytes(folder / "service.sqlite");
    const std::string log = fileBytes(folder / "service.log");
    // This entry comes from the profile request made with the grant. Without it, an empty log
    // would pass the searches below.
    ASSERT_NE(log.find("access/profile 200"), std::string::npos) << "the log has the requests";
    for (const auto& secret : secrets) {
        // Guards the offsets above: a slice that came out too short could turn up in a file by
        // chance, and an empty one is found in any text.
        ASSERT_GE(secret.size(), 32u);
        EXPECT_EQ(database.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(log.find("/api/app/v1"), std::string::npos) << "routes by name, never by path";
}

TEST_F(QuilServiceTest, TheSupportDatabaseHoldsNoCsrfDeviceSecretOrConsoleToken) {
    std::vector<std::string> secrets;
    // Kept outside the block because the identity is compared again after the restart.
    ConsoleIdentity device;
    {
        ServiceFixture fixture({.dataDir = folder});
        test::ServiceClient client(fixture);
        const test::SupportSession session = test::openSupportSession(client);
        client.get("/support/speed/download", session.speedHeaders());
        device = fixture.demoConsoleDevice();
        const Json grant = client
                               .postJson("/support/black-box/v1/activate", Json{{"device", device.id},
                                                                                 {"secret", device.secret},
                                                                                 {"pin", fixture.consoleCode()},
                                                                                 {"build", "1.0.0+1"}})
                               .json();
        // If activation is refused there is no "token" and the default is an empty string, which
        // the length check below turns into a clear failure instead of an exception here.
        secrets = {session.csrf, device.secret, grant.value("token", "")};
    }
    const std::string database = fileBytes(folder / "support.sqlite");
    const std::string log = fileBytes(folder / "service.log");
    ASSERT_NE(log.find("black-box/activate 200"), std::string::npos);
    for (const auto& secret : secrets) {
        ASSERT_GE(secret.size(), 43u);
        EXPECT_EQ(database.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    // The demo device stays the same across restarts, and stays approved.
    ServiceFixture again({.dataDir = folder});
    EXPECT_EQ(again.demoConsoleDevice().id, device.id);
    EXPECT_EQ(again.demoConsoleDevice().secret, device.secret);
    EXPECT_TRUE(again.supportStore().consoleDevice(device.id)->approved);
}

TEST_F(QuilServiceTest, AServerCertificateNearItsEndIsMadeAgainUnderTheSameAuthority) {
    std::string caPem;
    {
        ServiceFixture fixture({.dataDir = folder});
        caPem = fixture.caPem();
    }
    // Deleting the certificate forces the next start to make one, while the authority's files and
    // the server's key stay where they are.
    std::filesystem::remove(folder / "server.pem");
    ServiceFixture fixture({.dataDir = folder});
    EXPECT_EQ(fixture.caPem(), caPem);
    test::ServiceClient client(fixture);
    // The client trusts only the unchanged authority, so any answer at all shows that the new
    // certificate was signed by it.
    EXPECT_EQ(client.get("/api/access/v1/releases/macos").status, 200);
}

TEST_F(QuilServiceTest, AKeyOthersCanReadIsRefused) {
    { ServiceFixture fixture({.dataDir = folder}); }
    ::chmod((folder / "token.key").c_str(), 0644);
    // Started directly, not through the fixture, so that the failure comes back as a value whose
    // kind can be checked. The first start above made token.key; the chmod then lets the group and
    // others read it.
    const auto started = QuilService::start({.dataDir = folder, .echo = ServiceLog::Echo::fileOnly});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, QuilService::Failure::folder);
}

}  // namespace
}  // namespace quil::service
