// The access model, the personal subscription source and its cache against the stand-in
// service: answers lost on the way are finished with the service's own idempotent handling of a
// resent claim and a resent replacement.
#include "app/quil/data/personal_subscription_source.h"
#include "app/quil/data/personal_subscription_store.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/data/service_settings.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/subscription_exception.h"
#include "service/service_fixture.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;

// A fault that lets the service act and then drops the connection before its answer is read.
service::ServiceFault lostAnswer(const std::string& name) {
    // The fault applies to one request only, so the resent one gets its answer.
    return {.method = "POST", .path = test::AccessApiFixture::path(name), .times = 1, .cutAfter = 5};
}

class PersonalAccessServiceTest : public ::testing::Test {
protected:
    PersonalAccessServiceTest() {
        // Must come before the settings below, which read the current origin back, and before the
        // backend, whose clients are built from those settings. The service is a member, so its
        // host and port are already known here.
        ServiceOrigin::setCurrent({QString::fromStdString(service.host()), service.port()});
        const ServiceSettings settings{.origin = ServiceOrigin::current(),
                                       .caPem = QByteArray::fromStdString(service.caPem())};
        api.backend = std::make_shared<HttpAccessBackend>(HttpAccessBackend::defaultBase(), settings.clients(),
                                                          api.clock);
    }

    bool settle(const SharedFuture<bool>& operation) { return test::waitReady(operation); }
    // Turns a refused fetch into its message so that both outcomes compare as text. An error of
    // another type is not caught and fails the test.
    QString fetchOutcome(PersonalSubscriptionSource& source) {
        try {
            test::runTask(source.fetch(accessApiProfileUrl(), {}));
        } catch (const SubscriptionException& error) {
            return error.message();
        }
        return QStringLiteral("<snapshot>");
    }

    test::AccessApiFixture api;
    service::ServiceFixture service;
};

// One long story in which each stage starts from the state the last one left, so the steps can't
// be reordered or split without rebuilding that state.
TEST_F(PersonalAccessServiceTest, FromALostActivationToACachedSubscriptionAndRevocation) {
    auto access = api.makeAccess();
    PersonalSubscriptionSource source(access, api.backend);
    PersonalSubscriptionStore store(api.baseDirectory(), access);
    const QString link = QString::fromStdString(service.webLink(service.issueInvitationToken()));

    service.arm(lostAnswer("activate"));
    EXPECT_FALSE(settle(access->activate(link, QStringLiteral("Анна"))));
    // The service has handled the claim but the client hasn't heard so, and it stays in activating
    // until synchronize sends the claim again.
    EXPECT_EQ(access->state(), PersonalAccessState::activating);
    EXPECT_TRUE(settle(access->synchronize())) << "the service knows the resent claim";
    EXPECT_EQ(access->state(), PersonalAccessState::provisioning);
    EXPECT_EQ(fetchOutcome(source), QStringLiteral("Доступ готовится. Это займёт немного времени."));

    // Moves the service's clock, not the client's; provisioning is over there after these 5 s, and
    // the next synchronize learns of it.
    service.clock().advance(5s);
    EXPECT_TRUE(settle(access->synchronize()));
    EXPECT_TRUE(access->usable());
    const SubscriptionSnapshot snapshot = test::runTask(source.fetch(accessApiProfileUrl(), {}));
    // Stops the test before front() is called on an empty list, which would be undefined.
    ASSERT_FALSE(snapshot.modes.empty());
    test::runTask(store.save(snapshot, snapshot.modes.front().id()));
    const auto cached = test::runTask(store.load());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->selectedId, snapshot.modes.front().id());

    // Fetches the invitation first, so there is a known address to compare with after the
    // replacement.
    EXPECT_TRUE(settle(access->refreshInvitation()));
    const QString current = access->invitation()->url();
    service.arm(lostAnswer("invitation/replace"));
    EXPECT_FALSE(settle(access->replaceInvitation()));
    EXPECT_TRUE(settle(access->synchronize())) << "finishes the replacement";
    const QString replaced = access->invitation()->url();
    EXPECT_NE(replaced, current);
    EXPECT_TRUE(access->canShare());
    // Asks the service again: had the resent request made a second replacement, this address would
    // differ from the one just stored.
    EXPECT_TRUE(settle(access->refreshInvitation()));
    EXPECT_EQ(access->invitation()->url(), replaced) << "the service kept the one replacement";

    ASSERT_TRUE(service.revoke(access->session()->userId().toStdString()));
    EXPECT_FALSE(settle(access->synchronize()));
    EXPECT_EQ(access->state(), PersonalAccessState::revoked);
    EXPECT_EQ(api.revocations(), 1);
    // The same store returned a subscription before the revocation, so the cached copy must no
    // longer be handed out once access is revoked.
    EXPECT_EQ(test::runTask(store.load()), std::nullopt);
}

}  // namespace
}  // namespace quil
