/*
 * Drives real profile fetches against a scripted API origin and checks both the snapshot or
 * sentence each one ends with and what the exchange leaves behind in the access model. A test
 * usually activates a session, scripts the profile reply, starts a fetch and waits for its
 * outcome. The fixture's api member is shared by the model, the source and the assertions, so
 * replies must be scripted before the fetch that consumes them. Tests about timing hold the reply
 * back, wait for the request to be counted, and only then change the access or cancel.
 */
#include "app/quil/data/personal_subscription_source.h"

#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/subscription_exception.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using test::AccessApiFixture;
using test::kAccessUser;
using test::ScriptedReply;

const QString kGeneral = QStringLiteral("Не удалось связаться с сервером. Попробуйте ещё раз.");
const QString kAccessChanged = QStringLiteral("Доступ изменился. Обновите подписку.");
// The fragment after the hash, Smart, is what the parsed mode is expected to be called.
const std::string kProfileText =
    "vless://123e4567-e89b-12d3-a456-426614174000@h.example.net:443?type=ws&security=tls#Smart";

// The sentence a fetch ended with, or "<snapshot>".
QString outcomeOf(const SharedFuture<SubscriptionSnapshot>& fetch) {
    try {
        // Only SubscriptionException becomes a sentence; an exception of another type escapes and
        // fails the test.
        test::waitReady(fetch);
    } catch (const SubscriptionException& error) {
        return error.message();
    }
    return QStringLiteral("<snapshot>");
}

class PersonalSubscriptionSourceTest : public ::testing::Test {
protected:
    // A model holding a session the service has not finished preparing.
    std::shared_ptr<PersonalAccess> provisioning() {
        api.origin.script(AccessApiFixture::path("activate"), test::sessionReply(kAccessUser, false));
        auto access = api.makeAccess();
        EXPECT_TRUE(test::waitReady(access->activate(test::invitationLinkOf('1'), QStringLiteral("Анна"))));
        return access;
    }
    SharedFuture<SubscriptionSnapshot> fetch(const std::shared_ptr<PersonalAccess>& access,
                                             const QString& address = accessApiProfileUrl(),
                                             CancellationToken cancelled = {}) {
        // The source is a local that dies when this helper returns, while the started fetch may
        // still be waiting for its reply. The fetch therefore must not depend on the source object
        // outliving the call.
        PersonalSubscriptionSource source(access, api.backend);
        return test::startTask(source.fetch(address, std::move(cancelled)));
    }
    static ScriptedReply profile(std::string text) {
        ScriptedReply reply = ScriptedReply::ok(std::move(text));
        reply.contentType = "text/plain";
        return reply;
    }
    int profileCalls() const { return api.origin.hits(AccessApiFixture::path("profile")); }

    AccessApiFixture api;
};

TEST_F(PersonalSubscriptionSourceTest, FetchesWithTheHeldSessionEvenWhileItIsPrepared) {
    auto access = provisioning();
    // The replies are consumed in order: the first fetch gets the profile, the second gets the 409
    // and must end with the waiting sentence.
    api.origin.script(AccessApiFixture::path("profile"),
                      std::vector{profile(kProfileText), test::accessError(409, "provisioning_pending")});

    const auto snapshot = test::waitReady(fetch(access));
    EXPECT_EQ(snapshot.url, accessApiProfileUrl());
    ASSERT_EQ(snapshot.modes.size(), 1u);
    EXPECT_EQ(snapshot.modes[0].name(), QStringLiteral("Smart"));
    EXPECT_EQ(api.requestsTo("profile").at(0).header("authorization"), "Bearer " + test::accessGrantOf(kAccessUser));

    EXPECT_EQ(outcomeOf(fetch(access)), QStringLiteral("Доступ готовится. Это займёт немного времени."));
}

TEST_F(PersonalSubscriptionSourceTest, OnlyTheExactProfileAddressIsFetched) {
    auto access = provisioning();
    api.origin.script(AccessApiFixture::path("profile"), profile(kProfileText));
    const QString exact = accessApiProfileUrl();
    // Near misses count as wrong: a trailing slash, an added query, a leading space or a change of
    // case is each enough for refusal, so the address has to match exactly, without normalisation.
    for (const QString& address : {exact + QLatin1Char('/'), exact + QStringLiteral("?format=raw"),
                                   QLatin1Char(' ') + exact, exact.toUpper(), appApiProfileUrl(),
                                   QStringLiteral("https://api.quilvpn.example/api/access/v1/profile")}) {
        EXPECT_EQ(outcomeOf(fetch(access, address)), QStringLiteral("Неверный адрес приложения."))
            << address.toStdString();
    }
    // The sentence alone would not show that refusal came before the network; the zero count does.
    EXPECT_EQ(profileCalls(), 0);
}

TEST_F(PersonalSubscriptionSourceTest, WithoutAHeldSessionNothingIsAsked) {
    // Nothing is activated and the restore is not awaited here, so the fetch itself has to wait
    // for it before deciding that no session is held.
    auto access = api.makeAccess();
    EXPECT_EQ(outcomeOf(fetch(access)), QStringLiteral("Сначала активируйте доступ по приглашению."))
        << "after waiting for the restore";
    EXPECT_TRUE(access->loaded());
    EXPECT_EQ(profileCalls(), 0);
}

TEST_F(PersonalSubscriptionSourceTest, ATextArrivingAfterTheAccessChangedIsDropped) {
    auto access = provisioning();
    ScriptedReply held = profile(kProfileText);
    held.holdHead = true;
    api.origin.script(AccessApiFixture::path("profile"), held);
    const auto fetching = fetch(access);
    // The request must have reached the origin before the revocation. Otherwise the fetch could be
    // refused up front, and the check made after the reply would go untested.
    ASSERT_TRUE(test::spinUntil([this] { return profileCalls() == 1; }));
    test::waitReady(access->reportRevoked());
    api.origin.release();
    EXPECT_EQ(outcomeOf(fetching), kAccessChanged);
}

TEST_F(PersonalSubscriptionSourceTest, ARevokedAnswerRetiresTheAccessBeforeItsSentence) {
    auto access = provisioning();
    api.origin.script(AccessApiFixture::path("profile"), test::accessError(403, "access_revoked"));
    const auto fetching = fetch(access);
    bool retiredFirst = false;
    // The continuation samples the model at the moment the fetch completes, so it catches a
    // sentence delivered before the access was retired. Reading the same state after the wait
    // could hide that order.
    fetching.then([&] { retiredFirst = access->revoked() && api.revocations() == 1; });
    EXPECT_EQ(outcomeOf(fetching), QStringLiteral("Доступ отключён администратором."));
    EXPECT_TRUE(retiredFirst);
    EXPECT_EQ(api.storedRecord()["revoked"], true);
}

TEST_F(PersonalSubscriptionSourceTest, CancellingEndsTheFetchWithTheGeneralSentence) {
    auto access = provisioning();
    ScriptedReply held = profile(kProfileText);
    held.holdHead = true;
    api.origin.script(AccessApiFixture::path("profile"), held);
    CancellationSource cancel;
    const auto fetching = fetch(access, accessApiProfileUrl(), cancel.token());
    ASSERT_TRUE(test::spinUntil([this] { return profileCalls() == 1; }));
    // The held reply is never released in this test, so the fetch can end only through the
    // cancellation, not through a late answer.
    cancel.cancel();
    EXPECT_EQ(outcomeOf(fetching), kGeneral);
    EXPECT_TRUE(access->holdsSession()) << "a cancel changes nothing of the access";
}

}  // namespace
}  // namespace quil
