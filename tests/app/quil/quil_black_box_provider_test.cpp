// The console as the app wires it, through real parts: the console client against a loopback
// TLS console origin under the service's name, and the host's own black_box handler keeping its
// files in a temporary folder, reached over the app's native channel.
#include "app/quil/quil_black_box_provider.h"

#include "app/core/app_info/app_info.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_messenger.h"
#include "app/quil/data/black_box_io.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/data/service_origin.h"
#include "host/black_box_handler.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using test::ScriptedReply;
using test::TestOrigin;

const QString kHost = QStringLiteral("api.quilvpn.example");
const QString kChannel = QString::fromLatin1(NativeBlackBox::kChannel);
const std::string kBase = "/support/black-box/v1/";
const std::string kToken = "IssuedTokenIssuedTokenIssuedTokenIssued-_90";
// The app info override below supplies version 1.4.0 and build number 52, which the console joins
// with a plus sign.
const QString kBuild = QStringLiteral("1.4.0+52");
const QString kRevoked = QStringLiteral("Доступ отозван. Введите код ещё раз.");

ScriptedReply json(int status, const Json& body) {
    ScriptedReply reply = ScriptedReply::withStatus(status, body.dump());
    reply.contentType = "application/json";
    return reply;
}

// A null next_cursor says there are no further pages, so one reports request is enough after an
// activation.
Json firstPage() {
    const Json report = {{"id", "e:fedcba9876543210fedcba9876543210"},
                         {"received_at", "2026-03-01T07:00:00Z"},
                         {"title", "Нет связи"},
                         {"description", ""},
                         {"platform", "macos"},
                         {"app_version", "1.4.0+52"},
                         {"kind", "error"}};
    return {{"reports", Json::array({report})}, {"next_cursor", nullptr}};
}

class QuilBlackBoxProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loopback port is known only at run time, so the origin has to be set before the
        // container builds clients from it.
        ServiceOrigin::setCurrent({kHost, origin.port()});
        host.addHandler(std::make_unique<host::BlackBoxHandler>(
            host, host::BlackBoxHandler::Setup{.folder = std::filesystem::path(dir.path().toStdString()) / "black-box",
                                               .scheduler = &clock}));
        installNativeMessenger(&host);
    }
    void TearDown() override {
        // The container goes first, so the console can unbind while the channel still exists. The
        // messenger is a process-wide pointer to the host member and must be cleared before that
        // member is destroyed.
        container.reset();
        installNativeMessenger(nullptr);
        ServiceOrigin::setCurrent({});
        for (const auto& record : log.records()) {
            const QString text = record.message + (record.error ? record.error->toString() : QString());
            // Checked after every test: neither a log message nor the text of a logged error may
            // contain the token.
            EXPECT_FALSE(text.contains(QString::fromStdString(kToken))) << text.toStdString();
        }
    }

    Container& app() {
        // Built on first use, which lets a test script the origin's replies before the console
        // starts its requests.
        if (!container) {
            const HttpClientFactory clients(HttpClientOptions{
                .resolve = {QStringLiteral("%1:%2:127.0.0.1").arg(kHost).arg(origin.port())},
                .extraCaPem = origin.caPem()});
            // Only the app info and the HTTP clients are replaced; the other providers are the
            // app's own. The container shares the fake clock with the native handler.
            container = std::make_unique<Container>(ContainerOptions{
                .overrides = {appInfoProvider.overrideWithValue(
                                  AppInfoEntity{.version = QStringLiteral("1.4.0"), .buildNumber = QStringLiteral("52")}),
                              serviceClientsProvider.overrideWithValue(clients)},
                .scheduler = &clock});
        }
        return *container;
    }

    // What the native side keeps, asked over the same channel.
    NativeBlackBox nativeSide() { return NativeBlackBox(MethodChannel(kChannel, host, clock)); }

    // Replies arrive over a real loopback connection, so the busy flag is polled; draining the
    // fake clock alone would not wait for the network.
    static void waitIdle(const BlackBoxController& controller) {
        test::waitUntil([&controller] { return !controller.busy(); });
    }

    test::LogCapture log;
    // Declared before the host, so the folder and the clock outlive the handler that uses them.
    QTemporaryDir dir;
    test::FakeClock clock;
    host::NativeHost host;
    // The certificate is issued for the service's name, which has to match kHost for the TLS check
    // to succeed.
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    std::unique_ptr<Container> container;
};

TEST_F(QuilBlackBoxProviderTest, AGrantLivesInTheNativeStoreUntilTheServiceRefusesItAndIsThenRevoked) {
    origin.script(kBase + "activate", json(200, {{"token", kToken}, {"build", kBuild.toStdString()}}));
    // The replies are used in order: the first page answers the request that follows activation,
    // and the 401 answers the later refresh.
    origin.script(kBase + "reports", {json(200, firstPage()), json(401, Json::object())});
    origin.script(kBase + "revoke", json(200, Json::object()));

    const auto controller = app().read(quilBlackBoxProvider);
    EXPECT_EQ(app().read(quilBlackBoxProvider), controller) << "one console for the run";
    EXPECT_TRUE(controller->busy()) << "initialisation started, not awaited";
    waitIdle(*controller);
    ASSERT_TRUE(controller->loaded());
    EXPECT_EQ(controller->build(), kBuild) << "version + build number";
    EXPECT_FALSE(controller->activated()) << "the form";

    // The code is typed with a space, which is removed before sending: the request body below
    // holds 1234.
    test::waitReady(controller->activate(QStringLiteral("12 34")));
    ASSERT_TRUE(controller->activated()) << controller->error().value_or(QString()).toStdString();
    ASSERT_EQ(controller->reports().size(), 1u) << "the first page";
    EXPECT_EQ(controller->reports()[0].title, QStringLiteral("Нет связи"));
    const BlackBoxSession grant(QString::fromStdString(kToken), kBuild);
    EXPECT_EQ(test::runTask(nativeSide().load()), grant) << "kept by the native side";

    // A copy of the requests so far, which is why it is fetched again after the revocation. Two
    // are expected, the activation and then the first page.
    auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json activation = Json::parse(requests[0].body);
    EXPECT_EQ(activation["pin"], "1234");
    EXPECT_EQ(activation["build"], kBuild.toStdString());
    EXPECT_EQ(activation["device"], test::runTask(nativeSide().deviceIdentity())["id"]) << "the native identity";
    EXPECT_EQ(requests[1].path, kBase + "reports");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer " + kToken);

    // The 401 ends the session locally: the grant leaves the store and joins the queue of pending
    // revocations, and the form returns with a message. No revoke request is sent yet, as the zero
    // hits show.
    test::waitReady(controller->refresh());
    EXPECT_EQ(controller->error(), kRevoked);
    EXPECT_TRUE(controller->loaded());
    EXPECT_FALSE(controller->activated()) << "the form returns";
    EXPECT_TRUE(controller->reports().empty());
    EXPECT_EQ(test::runTask(nativeSide().load()), std::nullopt);
    EXPECT_EQ(test::runTask(nativeSide().pendingRevocations()), std::vector{grant}) << "retired into the queue";
    EXPECT_EQ(origin.hits(kBase + "revoke"), 0);

    // The next initialisation works off the queue. The revoke request carries the retired token as
    // its bearer, the entry leaves the queue once the service has answered 200, and the old error
    // is cleared.
    test::waitReady(controller->initialize());
    EXPECT_TRUE(controller->loaded());
    EXPECT_FALSE(controller->error());
    requests = origin.requests();
    ASSERT_EQ(origin.hits(kBase + "revoke"), 1);
    EXPECT_EQ(requests.back().path, kBase + "revoke");
    EXPECT_EQ(requests.back().header("authorization"), "Bearer " + kToken);
    EXPECT_TRUE(test::runTask(nativeSide().pendingRevocations()).empty()) << "acknowledged";
}

TEST_F(QuilBlackBoxProviderTest, OpenRequestsReachTheConsoleUntilTheCellIsDisposed) {
    const auto controller = app().read(quilBlackBoxProvider);
    waitIdle(*controller);
    int heard = 0;
    const Subscription listening = controller->addListener([&heard] { ++heard; });
    // The call goes from the host to the app, the opposite direction to the storage calls. The
    // reply true tells the host that the console took the request.
    EXPECT_EQ(test::runTask(host.callApp(kChannel, QStringLiteral("openBlackBox"))), Json(true));
    EXPECT_TRUE(controller->openRequested());
    EXPECT_EQ(heard, 1);

    // The local handle outlives the container, so the controller can still be asked whether it was
    // disposed. Its channel handler must be gone by then, and a further call from the host fails
    // with MissingHandlerException instead of reaching a dead console.
    container.reset();
    EXPECT_TRUE(controller->isDisposed());
    EXPECT_FALSE(host.hasAppHandler(kChannel)) << "unbound";
    EXPECT_THROW(test::runTask(host.callApp(kChannel, QStringLiteral("openBlackBox"))), MissingHandlerException);
}

}  // namespace
}  // namespace quil
