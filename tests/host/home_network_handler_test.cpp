/*
 * Drives HomeNetworkHandler through a NativeHost and a MethodChannel, with a fake gateway reader
 * and a temporary folder in place of the device's network and settings. The handler compares the
 * gateway's hardware address with the user's router list, and the time during which they match is
 * a visit with its own id. A state call looks at the network and reports the visit, while claim
 * and disconnect act on a visit named by id. The switch and the router list are files that the
 * tests also rewrite directly.
 */
#include "host/home_network_handler.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/features/root/home_network_reminder.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_gateway_reader.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace quil::host {
namespace {

using Json = nlohmann::ordered_json;

constexpr auto kRouter = "aa:bb:cc:00:11:22";

// The host owns the handler, and handler_ is a plain pointer kept for reading what the handler
// recorded. Ids come from a counter, so the first visit is visit-1 and an id drawn needlessly
// would shift the later ones. channel is declared after host and clock because it is built from
// them.
class HomeNetworkHandlerTest : public ::testing::Test {
protected:
    HomeNetworkHandlerTest() {
        auto handler = std::make_unique<HomeNetworkHandler>(host, folder.path().toStdString(), gateway, [this] {
            return QStringLiteral("visit-%1").arg(++visits);
        });
        handler_ = handler.get();
        host.addHandler(std::move(handler));
    }

    Json call(const QString& method, Json arguments = nullptr) {
        return test::settle(channel.invoke(method, std::move(arguments)));
    }
    void writeRouters(const QByteArray& text) {
        QFile file(folder.filePath(QString::fromLatin1(HomeNetworkHandler::kRoutersFile)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    Json state() { return call(QStringLiteral("state"), true); }

    test::FakeClock clock;
    QTemporaryDir folder;
    std::shared_ptr<test::FakeGatewayReader> gateway = std::make_shared<test::FakeGatewayReader>();
    NativeHost host;
    HomeNetworkHandler* handler_ = nullptr;
    int visits = 0;
    MethodChannel channel{QString::fromLatin1(HomeNetworkReminder::kChannel), host, clock};
};

TEST_F(HomeNetworkHandlerTest, NothingIsRecognisedWithoutTheUsersRouterList) {
    gateway->joinRouter(kRouter);
    EXPECT_EQ(state(), Json::parse(R"({"enabled":false,"visit":null,"currentVisit":null})"));
    // The list holds an address per line, and blank lines, indentation, # comments and text that
    // is no address must not upset it. Looks without a match draw no id, which is why the first
    // match below is still visit-1.
    writeRouters("# the service's router\n\n  AA:BB:CC:00:11:99  # spare\nnot an address\n");
    EXPECT_EQ(state()["currentVisit"], nullptr) << "another router";
    writeRouters("# the service's router\n  AA:BB:CC:00:11:22  # home\n");
    EXPECT_EQ(state()["currentVisit"], "visit-1");
}

TEST_F(HomeNetworkHandlerTest, AVisitLastsFromEnteringTheNetworkToLeavingIt) {
    writeRouters(kRouter);
    ASSERT_TRUE(call(QStringLiteral("setEnabled"), true).get<bool>());
    EXPECT_EQ(state(), Json::parse(R"({"enabled":true,"visit":null,"currentVisit":null})"));

    gateway->joinRouter(kRouter);
    EXPECT_EQ(state(), Json::parse(R"({"enabled":true,"visit":"visit-1","currentVisit":"visit-1"})"));
    EXPECT_EQ(state()["visit"], "visit-1") << "the same visit while the gateway stays";
    // The gateway is still there but its hardware address is unknown, and that ends the visit.
    // Finding the same router again therefore starts visit-2 instead of resuming visit-1.
    gateway->gateway->hardwareAddress.reset();
    EXPECT_EQ(state()["currentVisit"], nullptr) << "an unresolved gateway is no recognised one";
    gateway->joinRouter(kRouter);
    EXPECT_EQ(state()["currentVisit"], "visit-2");
    gateway->leave();
    EXPECT_EQ(state()["currentVisit"], nullptr);
    gateway->joinRouter(kRouter);
    EXPECT_EQ(state()["currentVisit"], "visit-3");
}

TEST_F(HomeNetworkHandlerTest, AVisitIsOfferedWhileEnabledAndClaimedOnce) {
    writeRouters(kRouter);
    gateway->joinRouter(kRouter);
    // visit is the one on offer and needs the switch, while currentVisit is tracked either way.
    // Switching on later offers the visit already under way, still as visit-1.
    EXPECT_EQ(state(), Json::parse(R"({"enabled":false,"visit":null,"currentVisit":"visit-1"})"));
    ASSERT_TRUE(call(QStringLiteral("setEnabled"), true).get<bool>());
    EXPECT_EQ(state()["visit"], "visit-1");

    EXPECT_EQ(call(QStringLiteral("claim"), "visit-0"), false) << "not the current visit";
    EXPECT_EQ(call(QStringLiteral("claim"), "visit-1"), true);
    EXPECT_EQ(call(QStringLiteral("claim"), "visit-1"), false) << "claimed already";
    EXPECT_EQ(state(), Json::parse(R"({"enabled":true,"visit":null,"currentVisit":"visit-1"})"));

    gateway->leave();
    // This claim is the sole call between leaving and rejoining, so it has to notice the departure
    // itself for the next join to begin visit-2.
    EXPECT_EQ(call(QStringLiteral("claim"), "visit-1"), false) << "the visit is over";
    gateway->joinRouter(kRouter);
    EXPECT_EQ(state()["visit"], "visit-2");
    EXPECT_EQ(call(QStringLiteral("claim"), "visit-2"), true);
}

TEST_F(HomeNetworkHandlerTest, TheSwitchIsAPrivateFileThatOnlyTrueCounts) {
    const QString path = folder.filePath(QString::fromLatin1(HomeNetworkHandler::kSettingsFile));
    ASSERT_TRUE(call(QStringLiteral("setEnabled"), true).get<bool>());
    struct stat info {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_TRUE(state()["enabled"].get<bool>());
    ASSERT_TRUE(call(QStringLiteral("setEnabled"), false).get<bool>());
    EXPECT_FALSE(state()["enabled"].get<bool>());

    // A string, an array, cut-off JSON and the number 1 each read as off, and none may raise an
    // exception: the value must be a boolean true inside an object.
    for (const char* text : {R"({"enabled":"true"})", "[true]", "{", R"({"enabled":1})"}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        EXPECT_FALSE(state()["enabled"].get<bool>()) << text;
    }
}

TEST_F(HomeNetworkHandlerTest, ASwitchThatCannotBeWrittenAnswersFalse) {
    // The folder lies below a path that becomes a regular file before the call, so it cannot be
    // created and the write must fail. This handler is not registered with the host, hence the
    // direct call to handle.
    HomeNetworkHandler blocked(host, (folder.path() + QStringLiteral("/file/below")).toStdString(), gateway);
    QFile file(folder.filePath(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const Json answer = test::settle(blocked.handle({QStringLiteral("setEnabled"), true}));
    EXPECT_EQ(answer, false);
}

TEST_F(HomeNetworkHandlerTest, DisconnectIsTheAppsOwnAnswerForTheCurrentVisitOnly) {
    writeRouters(kRouter);
    gateway->joinRouter(kRouter);
    state();
    // asked counts the requests and also picks the answer, so a fourth request would index past
    // the three. The call for visit-0 must therefore be turned away before it uses one up.
    std::vector<Json> answers = {true, false, "yes"};
    int asked = 0;
    channel.setHandler([&](MethodCall call) -> QCoro::Task<Json> {
        EXPECT_EQ(call.method, QStringLiteral("disconnect"));
        co_return answers[static_cast<std::size_t>(asked++)];
    });
    EXPECT_EQ(call(QStringLiteral("disconnect"), "visit-0"), false);
    EXPECT_EQ(asked, 0) << "another visit never reaches the app";
    EXPECT_EQ(call(QStringLiteral("disconnect"), "visit-1"), true);
    EXPECT_EQ(call(QStringLiteral("disconnect"), "visit-1"), false);
    EXPECT_EQ(call(QStringLiteral("disconnect"), "visit-1"), false) << "only a boolean true confirms";
    EXPECT_EQ(asked, 3);

    // With no handler on the app's side the request fails, and disconnect answers false instead of
    // passing the failure on.
    channel.setHandler({});
    EXPECT_EQ(call(QStringLiteral("disconnect"), "visit-1"), false) << "an app that cannot answer";
}

TEST_F(HomeNetworkHandlerTest, RecordsTheAppsSituationAndRefusesWrongArguments) {
    EXPECT_TRUE(handler_->foreground());
    EXPECT_EQ(handler_->connected(), std::nullopt);
    EXPECT_EQ(call(QStringLiteral("connection"), true), nullptr);
    EXPECT_EQ(handler_->connected(), true);
    EXPECT_EQ(call(QStringLiteral("state"), false), nullptr);
    EXPECT_FALSE(handler_->foreground());
    EXPECT_EQ(gateway->reads, 0) << "the background look reads nothing";
    EXPECT_EQ(call(QStringLiteral("authorize")), true);

    // Each argument has the wrong type for its method, and near misses such as the text "true" or
    // the number 1 are not converted. An unknown method is a different error, checked after the
    // loop.
    const std::pair<const char*, Json> wrong[] = {
        {"state", "true"}, {"connection", nullptr}, {"setEnabled", 1}, {"claim", 7}, {"disconnect", nullptr}};
    for (const auto& [method, arguments] : wrong) {
        try {
            call(QString::fromLatin1(method), arguments);
            ADD_FAILURE() << method << " took " << arguments.dump();
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code(), QStringLiteral("INVALID_ARGS")) << method;
        }
    }
    EXPECT_THROW(call(QStringLiteral("enabled")), MissingHandlerException);
}

}  // namespace
}  // namespace quil::host
