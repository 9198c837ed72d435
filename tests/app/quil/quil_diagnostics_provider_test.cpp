/*
 * Drives the diagnostics client and the event service as a real container wires them, against a
 * loopback server, a scripted native side and a fake clock. SetUp fills the process-wide state
 * (log, service origin, native messenger) before a test first calls app(), which builds the
 * container on demand, so a test can still install settings before that. Requests then travel over
 * TLS to the local origin, which records them for the assertions. TearDown drops the container
 * first and clears the shared state afterwards.
 */
#include "app/quil/quil_diagnostics_provider.h"

#include "app/core/app_info/app_info.h"
#include "app/core/directories/app_directories.h"
#include "app/core/events/app_log.h"
#include "app/core/events/app_log_journal.h"
#include "app/core/events/app_log_service_provider.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/time/clock_provider.h"
#include "app/quil/data/measurement_journal.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/data/service_settings.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::ScriptedReply;
using test::TestOrigin;

const QString kHost = QStringLiteral("api.quilvpn.example");
const std::string kUser = "0123456789abcdef0123456789abcdef";
// The grant starts with kUser, so the stored session's user_id and its grant name the same user.
const std::string kGrant = kUser + ".42.GrantTailGrantTailGrantTailGrantTailGrant_-";
const std::string kCsrf = "Csrf_token-0123456789abcdefABCDE";

// The app's container with the service on a loopback TLS origin under its own name, a native side
// that holds an access session, and the app's folders in a temporary folder.
class QuilDiagnosticsProviderTest : public ::testing::Test {
protected:
    // The origin already listens here because it is a member, so its port can go into the service
    // origin and into the URLs the tests compare.
    void SetUp() override {
        AppLog::resetForTests();
        ServiceOrigin::setCurrent({kHost, origin.port()});
        installNativeMessenger(&host);
        const Json session{{"user_id", kUser}, {"grant", kGrant}, {"ready", true}};
        // The native side answers "load" with an unrevoked session, which is where the bearer
        // token expected in the tests comes from.
        host.answer(QString::fromLatin1(NativeAccessStorage::kChannel), QStringLiteral("load"),
                    Json{{"revoked", false}, {"session", session}}.dump());
        ScriptedReply form = ScriptedReply::ok(R"(<input name="csrf" value=")" + kCsrf +
                                               R"("><input name="request_key" value="00112233445566778899aabbccddeeff">)"
                                               R"(<input name="started_at" value="1767225600">)");
        // The cookie repeats the token of the hidden csrf field, so the form and the cookie agree
        // when the client posts after loading the page.
        form.headers.emplace_back("Set-Cookie", "vaziz_feedback_csrf=" + kCsrf + "; Path=/support/");
        origin.script("/support/", form);
    }
    // The container goes first, while the messenger and settings its objects were built on are
    // still installed.
    void TearDown() override {
        container.reset();
        installNativeMessenger(nullptr);
        ServiceSettings::install({});
        AppLog::resetForTests();
    }

    // Builds the container on the first call and returns the same one afterwards. Settings a test
    // wants the cells to see at creation must be installed before that call.
    Container& app() {
        if (!container) {
            const HttpClientFactory clients(HttpClientOptions{
                .resolve = {QStringLiteral("%1:%2:127.0.0.1").arg(kHost).arg(origin.port())},
                .extraCaPem = origin.caPem()});
            container = std::make_unique<Container>(ContainerOptions{
                .overrides = {appDirectoriesProvider.overrideWithValue(Directories{base(), base(), base()}),
                              appInfoProvider.overrideWithValue(
                                  AppInfoEntity{.version = QStringLiteral("1.4.0"), .buildNumber = QStringLiteral("52")}),
                              serviceClientsProvider.overrideWithValue(clients),
                              clockProvider.overrideWithValue(&clock),
                              appLifecycleProvider.overrideWithValue(lifecycle)},
                .scheduler = &clock});
        }
        return *container;
    }
    QString base() const { return dir.path(); }

    QTemporaryDir dir;
    test::FakeClock clock;
    // Takes the clock by reference, so the clock has to be declared above it. The container is
    // declared last and is therefore destroyed before everything it uses.
    test::FakeNativeHost host{clock};
    std::shared_ptr<test::FakeAppLifecycle> lifecycle = std::make_shared<test::FakeAppLifecycle>();
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    std::unique_ptr<Container> container;
};

TEST_F(QuilDiagnosticsProviderTest, TheSharedClientKeepsItsJournalBesideTheEventJournal) {
    const auto client = app().read(quilDiagnosticsProvider);
    EXPECT_EQ(app().read(quilDiagnosticsProvider), client) << "made once and kept";
    EXPECT_EQ(client->journal().directory(), base() + QStringLiteral("/quil-private/diagnostics"));
    ASSERT_TRUE(client->eventJournal());
    EXPECT_EQ(client->eventJournal()->filePath(), AppLogJournal(appLogJournalFolder(base())).filePath());
    EXPECT_EQ(client->baseUri().toString(), QStringLiteral("https://api.quilvpn.example:%1/support/").arg(origin.port()));
    // Version and build are joined with a plus sign: "1.4.0" and "52" give "1.4.0+52".
    EXPECT_EQ(test::runTask(client->version()), QStringLiteral("1.4.0+52"));

    origin.script("/support/app-events", ScriptedReply::ok(R"({"ids":[],"saved":true})"));
    test::runTask(client->uploadAppEvents({Json{{"id", kUser}}}));
    const auto requests = origin.requests();
    // The upload takes two requests: the support form scripted in SetUp comes first, then the post
    // to app-events, hence index 1 below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer " + kGrant) << "the native side's access record";
    EXPECT_EQ(requests[1].header("user-agent"), "QuilVPN/0.1");
}

TEST_F(QuilDiagnosticsProviderTest, TheSharedClientProbesTheModelListOnTheOutsideOrigin) {
    // Starts from the current settings so that only the outside origin differs, and installs them
    // before app() creates the client.
    ServiceSettings settings = ServiceSettings::current();
    settings.outsideOrigin = OutsideOrigin{QStringLiteral("127.0.0.1"), 9443};
    ServiceSettings::install(settings);
    const auto client = app().read(quilDiagnosticsProvider);
    const QString url = QStringLiteral("https://127.0.0.1:9443/v1/models");
    // Both entries of the pair are the same URL because one outside origin serves them.
    EXPECT_EQ(client->probes(), (ProbeUrls{{QStringLiteral("openai"), {url, url}}}));
}

TEST_F(QuilDiagnosticsProviderTest, TheEventServiceUploadsThroughAPlainClientOfItsOwn) {
    origin.script("/support/app-events", ScriptedReply::ok(R"({"ids":[],"saved":true})"));
    const auto service = app().read(appLogServiceProvider);
    // The service records the app's start and uploads it ten seconds later.
    test::FakeClock::drain();
    clock.advance(10s);
    // An empty receipt counts as a failure: the service backs off once the upload has ended.
    ASSERT_TRUE(test::spinUntil([&service]() { return service->consecutiveFailures() == 1; }));
    test::FakeClock::drain();
    // Looks at the last request, since loading the form can come before the upload.
    const auto requests = origin.requests();
    const auto body = Json::parse(requests.back().body);
    ASSERT_EQ(body["events"].size(), 1u);
    EXPECT_EQ(body["events"][0]["event"], "appStart");
    EXPECT_EQ(body["events"][0]["app_version"], "1.4.0+52");
    EXPECT_EQ(requests.back().header("authorization"), "Bearer " + kGrant);
    // This is the folder the shared client reports in the first test; its absence shows the
    // service did not go through that client.
    EXPECT_FALSE(QDir(base() + QStringLiteral("/quil-private/diagnostics")).exists())
        << "the plain client has no journal folder";
}

}  // namespace
}  // namespace quil
