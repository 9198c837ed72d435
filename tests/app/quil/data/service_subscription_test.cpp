// The service subscription as the stand-in service serves it, read by the app's own fetcher and
// parser and built into core configurations by the real stand-in core.
#include "app/quil/data/core_client_mode_parser.h"
#include "app/quil/data/http_subscription_source.h"
#include "app/quil/data/mode_configuration_builder.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/data/subscription_snapshot.h"
#include "service/service_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"
#include "tests/support/stand_in_core.h"
#include "tests/support/subscription_sentence.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so the service, the user and the client's
// clock start afresh, while the app's current origin lives outside the fixture and has to be set
// and put back by hand.
class ServiceSubscriptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The origin has to name this service's host and port before a test asks for the profile.
        // TearDown passes an empty origin so that a later test in the same process does not
        // inherit a port that is gone.
        ServiceOrigin::setCurrent({QString::fromStdString(service.host()), service.port()});
        userId = service.activateUser(true);
        // This moves the service's own clock, a different object from the fixture's `clock`, which
        // drives the HTTP client and the fetcher.
        service.clock().advance(5s);
    }
    void TearDown() override { ServiceOrigin::setCurrent({}); }

    // Clients that trust the service's ca.pem, as the app does through QUIL_SERVICE_CA.
    HttpClientFactory clients() {
        // The lambda captures `this` and reads the port and CA when it is called, so the factory
        // must not outlive the fixture. Each call makes a separate client.
        return [this]() {
            return std::make_unique<HttpClient>(HttpClientOptions{
                .resolve = {QStringLiteral("localhost:%1:127.0.0.1").arg(service.port())},
                .extraCaPem = QByteArray::fromStdString(service.caPem()),
                .clock = &clock,
                .scheduler = &clock});
        };
    }
    SubscriptionSnapshot fetch(const std::string& token) {
        auto source = std::make_shared<HttpSubscriptionSource>(QString::fromStdString(token), clients(), &clock);
        return test::waitReady(test::startTask(source->fetch(appApiProfileUrl(), CancellationToken())));
    }

    service::ServiceFixture service;
    test::FakeClock clock;
    std::string userId;
};

TEST_F(ServiceSubscriptionTest, TheAppApiProfileParsesWithItsCatalogueAndPresentation) {
    const SubscriptionSnapshot snapshot = fetch(service.appToken(userId));
    // An assertion rather than an expectation, because the lines below index modes 0 to 3.
    ASSERT_EQ(snapshot.modes.size(), 4u);
    EXPECT_TRUE(QuilLogicalModes::isSmart(snapshot.modes[0]));
    EXPECT_TRUE(QuilLogicalModes::isDynamic(snapshot.modes[1]));
    EXPECT_TRUE(QuilLogicalModes::isFrankfurtVelmor(snapshot.modes[2]));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(snapshot.modes[i].technical());
        EXPECT_TRUE(snapshot.modes[i].hasManualTransport()) << "on the service's own host and port";
        EXPECT_EQ(snapshot.modes[i].transports().size(), 4u);
        EXPECT_TRUE(snapshot.modes[i].storedDescription().has_value());
    }
    EXPECT_TRUE(snapshot.modes[3].technical()) << "the Shadowsocks 2022 mode";
    EXPECT_EQ(snapshot.externalModes.size(), 4u);
    ASSERT_TRUE(snapshot.presentation.has_value());
    // The owned ids match the four modes, the technical one included, and the external ids match
    // the four external modes.
    EXPECT_EQ(snapshot.presentation->ownedIds().size(), 4u);
    EXPECT_EQ(snapshot.presentation->externalIds().size(), 4u);
    EXPECT_EQ(snapshot.url, appApiProfileUrl());
}

TEST_F(ServiceSubscriptionTest, EveryModeAndTransportBuildsWithTheStandInCore) {
    const SubscriptionSnapshot snapshot = fetch(service.appToken(userId));
    test::StandInCore core;
    ASSERT_TRUE(core.ready()) << core.error().toStdString();
    const ModeConfigurationBuilder builder(std::make_shared<CoreClientModeParser>(core.client()), {}, &clock);
    for (const VpnMode& mode : snapshot.modes) {
        // A mode without a manual transport still gets one pass, under the default id, and is then
        // handed to the builder unchanged; the others are built once for each transport they
        // offer.
        const QStringList transports =
            mode.hasManualTransport() ? mode.availableTransportIds() : QStringList{kDefaultTransportId};
        for (const QString& transport : transports) {
            const QString document = test::runTask(builder.prepareNativeModeConfiguration(
                mode.hasManualTransport() ? mode.withTransport(transport) : mode));
            EXPECT_TRUE(document.contains(QStringLiteral("\"outbounds\""))) << mode.name().toStdString() << " " << transport.toStdString();
        }
    }
}

TEST_F(ServiceSubscriptionTest, AnUnknownTokenIsRefusedWithTheAccessSentence) {
    std::string forged = service.appToken(userId);
    // Swapping the last character keeps the length, and the two-way choice guarantees a
    // difference: a final 'A' becomes 'B', anything else becomes 'A'.
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    auto source = std::make_shared<HttpSubscriptionSource>(QString::fromStdString(forged), clients(), &clock);
    EXPECT_EQ(test::sentenceOf(test::startTask(source->fetch(appApiProfileUrl(), CancellationToken()))),
              QStringLiteral("Не удалось подтвердить доступ приложения. Сохранённые режимы доступны."));
}

}  // namespace
}  // namespace quil
