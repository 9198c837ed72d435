// The access API as the stand-in service serves it, spoken by the app's own client: activation,
// provisioning, status, invitations, the personal subscription, the Telegram proxy share, the
// observation upload and revocation.
#include "app/quil/data/http_access_backend.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/data/service_settings.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/access_exception.h"
#include "app/quil/domain/access_rules.h"
#include "service/service_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Activation carries this description inside the claim, and status calls pass it again.
const Json kDevice = {{"platform", "macos"}, {"model", "Test Machine"}, {"version", "1.0.0+1"}};

// Two claims on one link differ only in claim_id, since the name, secret and device are fixed.
// That makes the id the one thing by which the service can tell a second claimant from the first.
Json claimFor(const QString& link, const std::string& claimId) {
    return {{"token", invitationToken(link).toStdString()},
            {"name", "Анна"},
            {"claim_id", claimId},
            {"claim_secret", "AbQpIfGhBvPwOhPkLkJhKgDbQn3942328331-_nppnb"},
            {"device", kDevice}};
}

// The AccessException a call ended with.
template <typename T>
AccessException failureOf(QCoro::Task<T> task) {
    // The result is thrown away and the exception returned by value. If the call succeeds, the
    // test is marked as failed but goes on with an exception whose message is empty. Other
    // exception types pass through.
    try {
        test::runTask(std::move(task));
    } catch (const AccessException& error) {
        return error;
    }
    ADD_FAILURE() << "the call succeeded";
    return AccessException(QString());
}

// For refusals where the flag matters and the sentence does not; it consumes the task as failureOf
// does.
template <typename T>
AccessRejection rejectionOf(QCoro::Task<T> task) {
    return failureOf(std::move(task)).rejection();
}

class ServiceAccessTest : public ::testing::Test {
protected:
    // This has to come before backend(), which reads the current origin into its settings.
    void SetUp() override { ServiceOrigin::setCurrent({QString::fromStdString(service.host()), service.port()}); }
    void TearDown() override { ServiceOrigin::setCurrent({}); }

    // The service's clients as start-up makes them from QUIL_SERVICE_ORIGIN and QUIL_SERVICE_CA.
    HttpAccessBackend backend() {
        // The service's own certificate is handed over as a trusted CA, without which the TLS
        // connection to it would be refused.
        const ServiceSettings settings{.origin = ServiceOrigin::current(),
                                       .caPem = QByteArray::fromStdString(service.caPem())};
        return HttpAccessBackend(HttpAccessBackend::defaultBase(), settings.clients(), clock);
    }
    QString freshLink() {
        return QString::fromStdString(service.webLink(service.issueInvitationToken(true)));
    }

    // There are two separate clocks: the service has its own, which decides when an account is
    // ready, and the one below drives the app's client. Moving one leaves the other where it was.
    service::ServiceFixture service;
    test::FakeClock clock;
};

TEST_F(ServiceAccessTest, FromInvitationToSubscriptionAndProxy) {
    auto api = backend();
    const QString link = freshLink();
    const AccessSession session = test::runTask(api.activate(claimFor(link, std::string(32, 'c'))));
    EXPECT_FALSE(session.ready()) << "the service provisions the account first";
    EXPECT_TRUE(session.merid());

    // The service's clock has not moved since activation, so asking again changes nothing, and the
    // subscription is refused with a sentence meant for the user.
    const auto waiting = test::runTask(api.status(session, kDevice));
    EXPECT_EQ(waiting, (AccessStatus{.ready = false, .merid = true}));
    EXPECT_EQ(failureOf(api.profile(session, {})).message(), QStringLiteral("Доступ готовится. Это займёт немного времени."));

    // Five seconds on the service's clock are enough to finish provisioning; no real time passes.
    service.clock().advance(5s);
    // withStatus() gives a new session and leaves the const one above as it was, so the calls that
    // need a ready account use this one.
    const AccessSession ready = session.withStatus(test::runTask(api.status(session, kDevice)));
    EXPECT_TRUE(ready.ready());

    const QString text = test::runTask(api.profile(ready, {}));
    // The text is parsed with the app's own parser, so a reply that arrives but yields no modes is
    // a failure too.
    EXPECT_FALSE(parseSubscription(accessApiProfileUrl(), text).modes.empty());

    const AccessInvitation current = test::runTask(api.currentInvitation(ready));
    const QString requestId = QString(32, QLatin1Char('e'));
    // The request id makes the replacement repeatable. The first call must give a link other than
    // the current one, and the same id sent again must return that link instead of making a third,
    // so a lost answer can be asked for again.
    const AccessInvitation replaced = test::runTask(api.replaceInvitation(ready, requestId));
    EXPECT_NE(replaced.url(), current.url());
    EXPECT_EQ(test::runTask(api.replaceInvitation(ready, requestId)).url(), replaced.url())
        << "a resent request id answers the same invitation";

    const TelegramProxyLink proxy = test::runTask(api.telegramProxy(ready));
    EXPECT_TRUE(proxy.tgUrl().startsWith(QStringLiteral("tg://proxy?server=localhost&port=9448&secret=ee")));

    // The answer is the set of ids the service took, by which the sender can tell what was
    // delivered. An event with an empty list of checks is accepted as well.
    const Json events = Json::array({{{"id", std::string(32, 'a')}, {"at", 1}, {"network", "wifi"}, {"checks", Json::array()}}});
    EXPECT_EQ(test::runTask(api.uploadTransportObservations(ready, events)),
              (std::set<QString>{QString(32, QLatin1Char('a'))}));
}

TEST_F(ServiceAccessTest, RefusalsCarryTheirFlags) {
    auto api = backend();
    const QString link = freshLink();
    const AccessSession session = test::runTask(api.activate(claimFor(link, std::string(32, 'c'))));
    // The link was used up by the claim ending in c; the same token under another claim id is
    // refused, though the name, secret and device are equal.
    EXPECT_EQ(rejectionOf(api.activate(claimFor(link, std::string(32, 'd')))), AccessRejection::invitationInvalid)
        << "an invitation used by another claim";
    // A fresh link is needed here: with the used one, the invitation and not the blank name could
    // be the reason for the refusal.
    Json badName = claimFor(freshLink(), std::string(32, 'f'));
    badName["name"] = "   ";
    EXPECT_EQ(rejectionOf(api.activate(badName)), AccessRejection::nameInvalid);

    // The revocation happens inside the service, so the app's session object knows nothing of it
    // and learns from the next reply.
    ASSERT_TRUE(service.revoke(session.userId().toStdString()));
    EXPECT_EQ(rejectionOf(api.status(session, kDevice)), AccessRejection::revoked);
    // The service's clock was not advanced, so this account was still being prepared. The answer
    // is nevertheless revoked and not the sentence about waiting: revocation takes precedence.
    EXPECT_EQ(rejectionOf(api.profile(session, {})), AccessRejection::revoked);
}

}  // namespace
}  // namespace quil
