/*
 * Checks how the service's own subscription is fetched, either from a subscription link without a
 * token or from the app API with one. The fixture makes a loopback TLS server the current service
 * origin, and each test scripts replies by path, starts a fetch and compares the snapshot, the
 * recorded request or the sentence shown to the user. Source and client normally share one fake
 * clock, so time limits expire when a test advances it. Requests still travel in real time, so the
 * timing tests wait for a hit on the server before they move the clock.
 */
#include "app/quil/data/http_subscription_source.h"

#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"
#include "tests/support/subscription_sentence.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;
using test::sentenceOf;
using test::TestOrigin;

// The app API tests send this value as it is; the token rule test swaps its last character to make
// a bad one of equal length.
const QString kToken = QString(64, QLatin1Char('T'));
// The canonical form of a link, with the closing slash. Redirects are scripted both with and
// without that slash.
const std::string kSubscriptionPath = "/abcdefghijklmnopqrstuvwxyz012345/";
// Expected when the token does not fit the address or its own format, and when the app API answers
// 401.
const QString kAccess = QStringLiteral("Не удалось подтвердить доступ приложения. Сохранённые режимы доступны.");
// Expected for refused redirects, such as one to another token, a loop or one from the app API,
// and for a 403 on a subscription link.
const QString kServerFailed = QStringLiteral("Сервер не смог обновить подписку. Попробуйте позже.");
const QString kConnection = QStringLiteral("Не удалось загрузить подписку. Проверьте соединение и повторите.");
const std::string kBody =
    "vless://123e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:443?type=ws&security=tls&path=%2Fws"
    "&sni=api.quilvpn.example#Smart";

// The service on a loopback TLS origin under its own name, reached through the client's host
// mapping and trusted through the origin's CA.
class HttpSubscriptionSourceTest : public ::testing::Test {
protected:
    // The port belongs to this test's server, so the service origin has to be set anew for each
    // test before appApiProfileUrl() or link() is used.
    void SetUp() override { ServiceOrigin::setCurrent({QStringLiteral("api.quilvpn.example"), origin.port()}); }
    // The server goes away with the fixture, so its port must not stay behind as the current
    // origin for later tests.
    void TearDown() override { ServiceOrigin::setCurrent({}); }

    HttpClientFactory clients() {
        return [this]() {
            // Counting here shows whether a source asked for a client at all, which is an earlier
            // point than a request reaching the server.
            ++clientsMade;
            // This mapping replaces only the address of the host, not the port, so the links must
            // already carry the server's port, as link() makes them do.
            return std::make_unique<HttpClient>(HttpClientOptions{
                .resolve = {QStringLiteral("api.quilvpn.example:%1:127.0.0.1").arg(origin.port())},
                .extraCaPem = origin.caPem(),
                .clock = &clock,
                .scheduler = &clock});
        };
    }
    QString link(const std::string& pathAndQuery = kSubscriptionPath) const {
        return origin.urlWithHost(QStringLiteral("api.quilvpn.example"), QString::fromStdString(pathAndQuery));
    }
    // No token and an empty token are different cases: std::nullopt suits a subscription link,
    // while an empty QString is refused even there.
    SharedFuture<SubscriptionSnapshot> fetch(std::optional<QString> token, const QString& address,
                                             CancellationToken cancelled = {}) {
        auto source = std::make_shared<HttpSubscriptionSource>(std::move(token), clients(), &clock);
        return test::startTask(source->fetch(address, cancelled));
    }

    test::FakeClock clock;
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    int clientsMade = 0;
};

TEST_F(HttpSubscriptionSourceTest, TokenRuleIsCheckedBeforeAnyConnection) {
    EXPECT_EQ(sentenceOf(fetch(QString(), link())), kAccess) << "an empty token serves no address";
    EXPECT_EQ(sentenceOf(fetch(kToken, link())), kAccess) << "a token serves the app API only";
    EXPECT_EQ(sentenceOf(fetch(std::nullopt, appApiProfileUrl())), kAccess);
    // 63 good characters plus '!' keep the length at 64, so the character alone makes this token
    // differ from kToken.
    EXPECT_EQ(sentenceOf(fetch(kToken.left(63) + QLatin1Char('!'), appApiProfileUrl())), kAccess);
    EXPECT_EQ(clientsMade, 0);
    EXPECT_TRUE(origin.requests().empty());
}

TEST_F(HttpSubscriptionSourceTest, SubscriptionLinkIsRequestedCanonicallyWithItsHeaders) {
    origin.script(kSubscriptionPath, ScriptedReply::ok(kBody));
    // The address lacks the closing slash and has a query of its own. The snapshot must hold the
    // canonical link without x=1, and the request must go to the slashed path with format=raw as
    // its whole query.
    const auto snapshot = test::waitReady(fetch(std::nullopt, link("/abcdefghijklmnopqrstuvwxyz012345?x=1")));
    ASSERT_EQ(snapshot.modes.size(), 1u);
    EXPECT_EQ(snapshot.url, link());
    const auto sent = origin.requests().at(0);
    EXPECT_EQ(sent.path, kSubscriptionPath);
    EXPECT_EQ(sent.query, "format=raw");
    EXPECT_EQ(sent.header("Accept"), "text/plain");
    EXPECT_EQ(sent.header("User-Agent"), "QuilVPN/0.1 (Nimbrel-compatible)");
    EXPECT_EQ(sent.header("Authorization"), std::nullopt);
    // A subscription link announces three capabilities; the app API test below expects two more,
    // for the external catalog and the picker presentation.
    EXPECT_EQ(sent.header("X-Quil-Capabilities"), "quil-mode-description-v1,quil-ss2022-mode-id-v1,quil-velmor-transports-v1");
}

TEST_F(HttpSubscriptionSourceTest, AppApiSendsTheTokenAndEveryCapability) {
    origin.script("/api/app/v1/profile", ScriptedReply::ok(kBody));
    test::waitReady(fetch(kToken, appApiProfileUrl()));
    const auto sent = origin.requests().at(0);
    EXPECT_EQ(sent.query, "");
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + kToken.toStdString());
    EXPECT_EQ(sent.header("X-Quil-Capabilities"),
              "quil-mode-description-v1,quil-external-catalog-v2,quil-picker-presentation-v1,"
              "quil-ss2022-mode-id-v1,quil-velmor-transports-v1");
}

TEST_F(HttpSubscriptionSourceTest, RedirectRules) {
    const std::string bare = "/abcdefghijklmnopqrstuvwxyz012345";
    // Dropping the slash keeps the same token, so this redirect is followed. Its Location has no
    // query, yet the second request must carry format=raw again.
    origin.script(kSubscriptionPath, ScriptedReply::redirect(301, bare));
    origin.script(bare, ScriptedReply::ok(kBody));
    EXPECT_EQ(sentenceOf(fetch(std::nullopt, link())), QStringLiteral("fetched"));
    EXPECT_EQ(origin.requests().at(1).path, bare);
    EXPECT_EQ(origin.requests().at(1).query, "format=raw");

    origin.script(kSubscriptionPath, ScriptedReply::redirect(302, "/zyxwvutsrqponmlkjihgfedcba543210/"));
    EXPECT_EQ(sentenceOf(fetch(std::nullopt, link())), kServerFailed) << "another token";

    origin.script(kSubscriptionPath, ScriptedReply::redirect(302, "https://other.example" + kSubscriptionPath));
    EXPECT_EQ(sentenceOf(fetch(std::nullopt, link())), QStringLiteral("Нужна ссылка на подписку с api.quilvpn.example."));

    origin.script(kSubscriptionPath, ScriptedReply::redirect(301, kSubscriptionPath));
    // Earlier steps already hit this path, so the loop is measured as a difference. It must be 4:
    // the first request and three followed redirects, after which the fourth redirect is refused.
    const int before = origin.hits(kSubscriptionPath);
    EXPECT_EQ(sentenceOf(fetch(std::nullopt, link())), kServerFailed) << "a loop";
    EXPECT_EQ(origin.hits(kSubscriptionPath) - before, 4);

    ScriptedReply twice = ScriptedReply::redirect(301, bare);
    twice.headers.emplace_back("Location", bare);
    origin.script(kSubscriptionPath, twice);
    EXPECT_EQ(sentenceOf(fetch(std::nullopt, link())), kConnection);

    // The app API may not redirect at all, not even to its own address: one hit shows that the
    // request carrying the token was not repeated.
    origin.script("/api/app/v1/profile", ScriptedReply::redirect(307, "/api/app/v1/profile"));
    EXPECT_EQ(sentenceOf(fetch(kToken, appApiProfileUrl())), kServerFailed);
    EXPECT_EQ(origin.hits("/api/app/v1/profile"), 1);
}

TEST_F(HttpSubscriptionSourceTest, StatusesAndTheBodyCap) {
    origin.script(kSubscriptionPath, ScriptedReply::withStatus(410));
    EXPECT_EQ(sentenceOf(fetch(std::nullopt, link())),
              QStringLiteral("Подписка недоступна. Сообщите о проблеме — может потребоваться обновление приложения."));
    origin.script(kSubscriptionPath, ScriptedReply::withStatus(403));
    EXPECT_EQ(sentenceOf(fetch(std::nullopt, link())), kServerFailed) << "403 counts only for the app API";
    origin.script("/api/app/v1/profile", ScriptedReply::withStatus(401));
    EXPECT_EQ(sentenceOf(fetch(kToken, appApiProfileUrl())), kAccess);

    // One byte more than 6 * 1024 * 1024, so the body is refused for its size before its content
    // matters.
    origin.script(kSubscriptionPath, ScriptedReply::ok(std::string(6'291'457, 'v')));
    EXPECT_EQ(sentenceOf(fetch(std::nullopt, link())), QStringLiteral("Ответ подписки слишком большой."));
    // The byte 0xFF cannot occur in UTF-8, so the text fails to decode although the status is 200.
    origin.script(kSubscriptionPath, ScriptedReply::ok("vless://\xff"));
    EXPECT_EQ(sentenceOf(fetch(std::nullopt, link())), kConnection) << "malformed UTF-8";
}

TEST_F(HttpSubscriptionSourceTest, TimeLimitsAndCancellingCloseTheFetch) {
    ScriptedReply stalled = ScriptedReply::ok(kBody);
    stalled.stallAfter = 10;
    origin.script(kSubscriptionPath, stalled);
    auto body = fetch(std::nullopt, link());
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits(kSubscriptionPath) == 1; }));
    test::spinUntil([]() { return false; }, 300ms);  // lets the head and first bytes arrive
    // The body must still be pending at 14.999 s and have failed by 15.999 s, which leaves the
    // body limit a window of one second.
    clock.advance(15s - 1ms);
    EXPECT_FALSE(body.isReady());
    clock.advance(1s);
    EXPECT_EQ(sentenceOf(body), kConnection) << "a body stalling 16 s";

    ScriptedReply held = ScriptedReply::ok(kBody);
    held.holdHead = true;
    origin.script("/api/app/v1/profile", held);
    // The clock already stands at 15.999 s, but the limits of this fetch count from its own start.
    // It must be pending after 29.999 s and end with the last millisecond.
    auto head = fetch(kToken, appApiProfileUrl());
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits("/api/app/v1/profile") == 1; }));
    clock.advance(30s - 1ms);
    EXPECT_FALSE(head.isReady());
    clock.advance(1ms);
    EXPECT_EQ(sentenceOf(head), kConnection) << "no head within 15 s + 15 s";

    CancellationSource cancel;
    auto cancelled = fetch(kToken, appApiProfileUrl(), cancel.token());
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits("/api/app/v1/profile") == 2; }));
    cancel.cancel();
    EXPECT_EQ(sentenceOf(cancelled), kConnection);
    // All three fetches used this clock, so a timer left by any of them would show up here.
    EXPECT_EQ(clock.pendingTimers(), 0u) << "every limit is cancelled when the fetch ends";
}

// The whole fetch has 45 s even when no step limit ends it: here the client's own limits run on
// a clock of their own that never moves, so only the fetch limit can close the held request.
TEST_F(HttpSubscriptionSourceTest, WholeFetchEndsAfterFortyFiveSeconds) {
    // Declared before the source because the factory holds it by reference and the clients read it
    // for as long as they live.
    test::FakeClock stepClock;
    const HttpClientFactory patient = [this, &stepClock]() {
        return std::make_unique<HttpClient>(HttpClientOptions{
            .resolve = {QStringLiteral("api.quilvpn.example:%1:127.0.0.1").arg(origin.port())},
            .extraCaPem = origin.caPem(),
            .clock = &stepClock,
            .scheduler = &stepClock});
    };
    ScriptedReply held = ScriptedReply::ok(kBody);
    held.holdHead = true;
    origin.script(kSubscriptionPath, held);
    // Built by hand because the fixture's fetch() would give the client the same clock, and its 30
    // s head limit would end the request before 45 s.
    auto source = std::make_shared<HttpSubscriptionSource>(std::nullopt, patient, &clock);
    auto body = test::startTask(source->fetch(link(), {}));
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits(kSubscriptionPath) == 1; }));
    clock.advance(45s - 1ms);
    // Runs the event loop for 50 ms of real time, so that a fetch ending too early would be
    // noticed by the next check.
    test::spinUntil([]() { return false; }, 50ms);
    EXPECT_FALSE(body.isReady());
    clock.advance(1ms);
    EXPECT_EQ(sentenceOf(body), kConnection);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // Released only after the checks, since the held reply is a good one and could otherwise
    // complete the fetch before the limit.
    origin.release();
}

}  // namespace
}  // namespace quil
