/*
 * Checks how an external subscription is fetched over HTTPS: which redirects are followed, which
 * headers go out and which sentence the user gets on failure. A test scripts replies by path on a
 * loopback server, starts a fetch through the fixture, then compares the snapshot or the sentence
 * taken from the failed future. Time limits run on a fake clock that the test advances by hand,
 * while network traffic needs real turns of the event loop. The timing test therefore waits for
 * the server to see a request before it advances the clock or cancels.
 */
#include "app/quil/data/http_external_subscription_source.h"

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

const QString kHost = QStringLiteral("sub.provider.example");
// Expected when a reply came but was not accepted: a 404, a fourth redirect or a redirect to
// another host. kConnection stands for two Location headers, a stalled body and a cancelled fetch.
const QString kNotUpdated = QStringLiteral("Не удалось обновить внешнюю подписку. Сохранённые серверы доступны.");
const QString kConnection = QStringLiteral("Не удалось загрузить внешнюю подписку. Проверьте ссылку и соединение.");
// The fragment after # is the name the parsed mode must have.
const std::string kBody =
    "vless://123e4567-e89b-12d3-a456-426614174000@h.example.net:443?type=ws&security=tls&path=%2Fws#Ext";

// Another provider on port 443 as the URL rules demand, reached on a loopback TLS origin through
// the client's connect-to mapping.
class HttpExternalSubscriptionSourceTest : public ::testing::Test {
protected:
    // The current origin is static state that outlives a test, so a value left by another fixture
    // in the same process is replaced first.
    void SetUp() override { ServiceOrigin::setCurrent({}); }

    // The factory captures this, so the fixture must outlive the source and its clients. Source
    // and client share one clock, so a single advance moves the limits of both.
    SharedFuture<ExternalSubscriptionSnapshot> fetch(const QString& path, CancellationToken cancelled = {}) {
        HttpClientFactory clients = [this]() {
            return std::make_unique<HttpClient>(HttpClientOptions{
                .connectTo = {QStringLiteral("%1:443:127.0.0.1:%2").arg(kHost).arg(origin.port())},
                .extraCaPem = origin.caPem(),
                .clock = &clock,
                .scheduler = &clock});
        };
        auto source = std::make_shared<HttpExternalSubscriptionSource>(clients, &clock);
        return test::startTask(source->fetch(QStringLiteral("https://") + kHost + path, cancelled));
    }

    test::FakeClock clock;
    TestOrigin origin{TestOrigin::Transport::tls, {"sub.provider.example"}};
};

TEST_F(HttpExternalSubscriptionSourceTest, FetchesTheListWithPlainHeadersAndKeepsTheFirstUrl) {
    origin.script("/list", ScriptedReply::redirect(302, "/moved"));
    origin.script("/moved", ScriptedReply::ok(kBody));
    const auto snapshot = test::waitReady(fetch(QStringLiteral("/list")));
    EXPECT_EQ(snapshot.url, QStringLiteral("https://sub.provider.example/list"));
    ASSERT_EQ(snapshot.modes.size(), 1u);
    EXPECT_EQ(snapshot.modes.front().name(), QStringLiteral("Ext"));
    // Index 0 is the request for /list, so the headers are checked on the hop before the redirect.
    const auto sent = origin.requests().at(0);
    EXPECT_EQ(sent.header("Accept"), "text/plain");
    EXPECT_EQ(sent.header("User-Agent"), "QuilVPN/0.1");
    EXPECT_EQ(sent.header("X-Quil-Capabilities"), std::nullopt);
}

TEST_F(HttpExternalSubscriptionSourceTest, RedirectRulesAndStatuses) {
    origin.script("/404", ScriptedReply::withStatus(404));
    EXPECT_EQ(sentenceOf(fetch(QStringLiteral("/404"))), kNotUpdated);

    // Three redirects are followed: r1 to r2, r2 to r3 and r3 to r4. The answer of r4 is the
    // fourth, so r4 is asked once and r5 not at all.
    origin.script("/r1", ScriptedReply::redirect(301, "/r2"));
    origin.script("/r2", ScriptedReply::redirect(301, "/r3"));
    origin.script("/r3", ScriptedReply::redirect(301, "/r4"));
    origin.script("/r4", ScriptedReply::redirect(301, "/r5"));
    origin.script("/r5", ScriptedReply::ok(kBody));
    EXPECT_EQ(sentenceOf(fetch(QStringLiteral("/r1"))), kNotUpdated) << "a fourth redirect";
    EXPECT_EQ(origin.hits("/r4"), 1);
    EXPECT_EQ(origin.hits("/r5"), 0);

    origin.script("/port", ScriptedReply::redirect(302, "https://sub.provider.example:8443/list"));
    EXPECT_EQ(sentenceOf(fetch(QStringLiteral("/port"))), QStringLiteral("Введите HTTPS-ссылку на внешнюю подписку."));

    origin.script("/away", ScriptedReply::redirect(302, "https://other.provider.example/list"));
    EXPECT_EQ(sentenceOf(fetch(QStringLiteral("/away"))), kNotUpdated);

    // Both Location values are equal, so it is the repetition itself that is refused. r5 would
    // answer with a good list, and its zero hits show that neither value was followed.
    ScriptedReply twice = ScriptedReply::redirect(302, "/r5");
    twice.headers.emplace_back("Location", "/r5");
    origin.script("/twice", twice);
    EXPECT_EQ(sentenceOf(fetch(QStringLiteral("/twice"))), kConnection);
    EXPECT_EQ(origin.hits("/r5"), 0);

    ScriptedReply heavy = ScriptedReply::redirect(302, "/r5");
    // 6 * 1024 * 1024 + 1 bytes. The size limit holds for the body of a redirect too, although its
    // Location alone would be acceptable.
    heavy.body = std::string(6'291'457, 'x');
    origin.script("/heavy", heavy);
    EXPECT_EQ(sentenceOf(fetch(QStringLiteral("/heavy"))), QStringLiteral("Ответ внешней подписки слишком большой."));
}

TEST_F(HttpExternalSubscriptionSourceTest, AStalledBodyAndCancellingEndWithTheConnectionSentence) {
    ScriptedReply stalled = ScriptedReply::ok(kBody);
    stalled.stallAfter = 10;
    origin.script("/stall", stalled);
    auto body = fetch(QStringLiteral("/stall"));
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits("/stall") == 1; }));
    test::spinUntil([]() { return false; }, 300ms);  // lets the head and first bytes arrive
    clock.advance(16s);
    EXPECT_EQ(sentenceOf(body), kConnection);

    CancellationSource cancel;
    auto cancelled = fetch(QStringLiteral("/stall"), cancel.token());
    // Hits add up over the test, so 2 means that this second request has arrived and the cancel
    // meets a fetch in progress.
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits("/stall") == 2; }));
    cancel.cancel();
    EXPECT_EQ(sentenceOf(cancelled), kConnection);
}

}  // namespace
}  // namespace quil
