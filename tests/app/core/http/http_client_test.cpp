#include "app/core/http/http_client.h"

#include "app/core/http/http_error.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/full_backlog_listener.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/test_connect_proxy.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cerrno>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::ScriptedReply;
using test::TestOrigin;

HttpRequest get(const QString& url) {
    HttpRequest request;
    request.url = url;
    return request;
}

template <typename E>
E expectFailure(const SharedFuture<HttpResponse>& future) {
    try {
        test::waitReady(future);
    } catch (const E& error) {
        return error;
    } catch (const AppError& other) {
        ADD_FAILURE() << "unexpected " << other.kindName() << ": " << other.message().toStdString();
        throw;
    }
    ADD_FAILURE() << "the request succeeded";
    throw StateError(QStringLiteral("no failure"));
}

// A streamed request whose sink records what arrived, so a test knows when the body has begun.
struct Streamed {
    QByteArray received;
    SharedFuture<HttpResponse> future;
};

TEST(HttpClientTest, KeepsEveryHeaderLineAndNeverFollowsRedirects) {
    TestOrigin origin;
    ScriptedReply reply = ScriptedReply::redirect(302, "/first");
    reply.headers.emplace_back("Location", "/second");
    reply.headers.emplace_back("X-Note", "kept");
    origin.script("/moved", reply);
    HttpClient client(HttpClientOptions{.userAgent = "QuilTest/1"});

    auto request = get(origin.url(QStringLiteral("/moved?x=1")));
    request.headers.push_back({"X-Quil-Capabilities", "a,b"});
    const HttpResponse response = test::runTask(client.send(request));

    EXPECT_EQ(response.statusCode, 302);
    EXPECT_EQ(response.headerValues("location"), (std::vector<QByteArray>{"/first", "/second"}));
    EXPECT_EQ(response.header("x-note"), QByteArray("kept"));
    EXPECT_EQ(origin.hits("/first") + origin.hits("/second"), 0);
    const auto sent = origin.requests().at(0);
    EXPECT_EQ(sent.query, "x=1");
    EXPECT_EQ(sent.header("User-Agent"), "QuilTest/1");
    EXPECT_EQ(sent.header("X-Quil-Capabilities"), "a,b");
}

TEST(HttpClientTest, AGivenUserAgentReplacesTheDefault) {
    TestOrigin origin;
    origin.script("/", ScriptedReply::ok("hi"));
    HttpClient client(HttpClientOptions{.userAgent = "QuilTest/1"});
    auto request = get(origin.url());
    request.headers.push_back({"user-agent", "Other/2"});
    EXPECT_EQ(test::runTask(client.send(request)).body, "hi");
    EXPECT_EQ(origin.requests().at(0).header("User-Agent"), "Other/2");
}

TEST(HttpClientTest, SendsTheMethodAndBody) {
    TestOrigin origin;
    origin.script("/api", ScriptedReply::withStatus(201, "made"));
    HttpClient client;
    HttpRequest request = get(origin.url(QStringLiteral("/api")));
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = R"({"a":1})";
    const auto response = test::runTask(client.send(request));
    EXPECT_EQ(response.statusCode, 201);
    EXPECT_EQ(response.body, "made");
    const auto received = origin.requests().at(0);
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.body, R"({"a":1})");
    EXPECT_EQ(received.header("Content-Type"), "application/json");
    EXPECT_FALSE(received.header("Expect"));
}

TEST(HttpClientTest, ProxyRouteTunnelsAndFallsBackOnlyWhenTheProxyIsUnreachable) {
    TestOrigin origin;
    origin.script("/", ScriptedReply::ok("body"));
    test::TestConnectProxy proxy;
    HttpClient client;

    auto viaProxy = get(origin.url());
    viaProxy.proxies = {ProxyChoice::http(QStringLiteral("127.0.0.1"), proxy.port()), ProxyChoice::direct()};
    EXPECT_EQ(test::runTask(client.send(viaProxy)).body, "body");
    EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(origin.port())}));

    const int deadPort = test::closedLoopbackPort();
    auto fallback = get(origin.url());
    fallback.proxies = {ProxyChoice::http(QStringLiteral("127.0.0.1"), deadPort), ProxyChoice::direct()};
    EXPECT_EQ(test::runTask(client.send(fallback)).body, "body");
    EXPECT_EQ(origin.hits("/"), 2);

    auto proxyOnly = get(origin.url());
    proxyOnly.proxies = {ProxyChoice::http(QStringLiteral("127.0.0.1"), deadPort)};
    const auto refused = expectFailure<SocketException>(test::startTask(client.send(proxyOnly)));
    EXPECT_EQ(refused.osErrorNumber(), ECONNREFUSED);
    EXPECT_EQ(origin.hits("/"), 2);
    EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST(HttpClientTest, AProxyThatAnswersIsNeverBypassed) {
    TestOrigin origin;
    origin.script("/", ScriptedReply::ok("body"));
    test::TestConnectProxy proxy;  // cannot resolve the name below, so it answers 502
    const QString url = origin.urlWithHost(QStringLiteral("only.client.test"), QStringLiteral("/"));
    HttpClient client(HttpClientOptions{.resolve = {QStringLiteral("only.client.test:%1:127.0.0.1").arg(origin.port())}});
    EXPECT_EQ(test::runTask(client.send(get(url))).body, "body") << "the name works directly";

    auto request = get(url);
    request.proxies = {ProxyChoice::http(QStringLiteral("127.0.0.1"), proxy.port()), ProxyChoice::direct()};
    const auto refused = expectFailure<HttpException>(test::startTask(client.send(request)));
    EXPECT_EQ(refused.failure(), HttpFailure::proxyRefused);
    EXPECT_EQ(refused.statusCode(), 502);
    EXPECT_EQ(origin.hits("/"), 1);
}

TEST(HttpClientTest, ProxyCredentialsAreSentAndARefusalCarriesItsStatus) {
    TestOrigin origin;
    origin.script("/", ScriptedReply::ok("body"));
    test::TestConnectProxy proxy;
    proxy.requireCredentials("probe", "s3cret:x");
    HttpClient client;
    const auto through = [&](std::optional<ProxyCredentials> credentials) {
        auto request = get(origin.url());
        // A refusing proxy is reachable, so the direct route behind it is never tried.
        request.proxies = {ProxyChoice::http(QStringLiteral("127.0.0.1"), proxy.port(), std::move(credentials)),
                           ProxyChoice::direct()};
        return test::startTask(client.send(request));
    };

    EXPECT_EQ(test::waitReady(through(ProxyCredentials{QStringLiteral("probe"), QStringLiteral("s3cret:x")})).body,
              "body");
    for (const auto& wrong : {std::optional<ProxyCredentials>(), std::optional(ProxyCredentials{
                                                                     QStringLiteral("probe"), QStringLiteral("guess")})}) {
        const auto refused = expectFailure<HttpException>(through(wrong));
        EXPECT_EQ(refused.failure(), HttpFailure::proxyRefused);
        EXPECT_EQ(refused.statusCode(), 407);
        EXPECT_FALSE(refused.message().contains(QStringLiteral("guess")));
    }
    EXPECT_EQ(proxy.credentials(), (std::vector<std::string>{"probe:s3cret:x", "probe:guess"}));
    EXPECT_EQ(origin.hits("/"), 1);
}

TEST(HttpClientTest, AnUnresolvableNameIsAHostLookupFailure) {
    HttpClient client;
    // A reserved name that never resolves.
    const auto direct = expectFailure<HostLookupException>(
        test::startTask(client.send(get(QStringLiteral("http://quil-nowhere.invalid/")))));
    EXPECT_EQ(direct.kindName(), "SocketException");

    auto viaProxy = get(QStringLiteral("http://127.0.0.1:9/"));
    viaProxy.proxies = {ProxyChoice::http(QStringLiteral("quil-nowhere.invalid"), 8080)};
    expectFailure<HostLookupException>(test::startTask(client.send(viaProxy)));

    const int deadPort = test::closedLoopbackPort();
    try {
        test::runTask(client.send(get(QStringLiteral("http://127.0.0.1:%1/").arg(deadPort))));
        ADD_FAILURE() << "a closed port answered";
    } catch (const HostLookupException&) {
        ADD_FAILURE() << "a refused connection is no lookup failure";
    } catch (const SocketException& refused) {
        EXPECT_EQ(refused.osErrorNumber(), ECONNREFUSED);
    }
}

// The connect limit runs on the client's clock like the others: only the clock ends a
// connection that never comes (an hour of it here, which real time never reaches in a test), and
// a connection made stops it, however long the head takes after.
TEST(HttpClientTest, ConnectLimitIsATimeoutOnTheClientsClockAndASilentProxyIsSkipped) {
    FakeClock clock;
    TestOrigin origin;
    origin.script("/", ScriptedReply::ok("body"));
    ScriptedReply held = ScriptedReply::ok("late");
    held.holdHead = true;
    origin.script("/held", held);
    test::FullBacklogListener silent;
    HttpClient client(HttpClientOptions{.limits = {.connect = 1h}, .clock = &clock, .scheduler = &clock});

    auto unanswered = test::startTask(client.send(get(QStringLiteral("http://127.0.0.1:%1/").arg(silent.port()))));
    FakeClock::drain();
    clock.advance(1h);
    const auto error = expectFailure<TimeoutException>(unanswered);
    EXPECT_TRUE(error.message().contains(QStringLiteral("no connection to 127.0.0.1:"))) << error.message().toStdString();

    auto request = get(origin.url());
    request.proxies = {ProxyChoice::http(QStringLiteral("127.0.0.1"), silent.port()), ProxyChoice::direct()};
    auto skipping = test::startTask(client.send(request));
    FakeClock::drain();
    clock.advance(1h);
    EXPECT_EQ(test::waitReady(skipping).body, "body");

    auto late = test::startTask(client.send(get(origin.url(QStringLiteral("/held")))));
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits("/held") == 1; }));
    clock.advance(2h);
    origin.release();
    EXPECT_EQ(test::waitReady(late).body, "late");
}

TEST(HttpClientTest, TrustsTheExtraCaAndMapsHostsToLoopback) {
    TestOrigin origin(TestOrigin::Transport::tls, {"service.quil.test"});
    origin.script("/", ScriptedReply::ok("secure"));
    const QString url = origin.urlWithHost(QStringLiteral("service.quil.test"), QStringLiteral("/"));
    const QString mapping = QStringLiteral("service.quil.test:%1:127.0.0.1").arg(origin.port());

    HttpClient trusting(HttpClientOptions{.resolve = {mapping}, .extraCaPem = origin.caPem()});
    EXPECT_EQ(test::runTask(trusting.send(get(url))).body, "secure");

    test::TestConnectProxy proxy;
    proxy.mapHost("service.quil.test", "127.0.0.1");
    auto tunnelled = get(url);
    tunnelled.proxies = {ProxyChoice::http(QStringLiteral("127.0.0.1"), proxy.port())};
    EXPECT_EQ(test::runTask(trusting.send(tunnelled)).body, "secure");

    HttpClient strict(HttpClientOptions{.resolve = {mapping}});
    expectFailure<HandshakeException>(test::startTask(strict.send(get(url))));

    // Each client trusts its own extra authority alone, though connections share what was read.
    TestOrigin other(TestOrigin::Transport::tls, {"other.quil.test"});
    other.script("/", ScriptedReply::ok("other"));
    const QString otherUrl = other.urlWithHost(QStringLiteral("other.quil.test"), QStringLiteral("/"));
    const QString otherMapping = QStringLiteral("other.quil.test:%1:127.0.0.1").arg(other.port());
    HttpClient both(HttpClientOptions{.resolve = {otherMapping}, .extraCaPem = origin.caPem()});
    expectFailure<HandshakeException>(test::startTask(both.send(get(otherUrl))));
    HttpClient otherTrusting(HttpClientOptions{.resolve = {otherMapping, mapping}, .extraCaPem = other.caPem()});
    EXPECT_EQ(test::runTask(otherTrusting.send(get(otherUrl))).body, "other");
    expectFailure<HandshakeException>(test::startTask(otherTrusting.send(get(url))));
    EXPECT_EQ(test::runTask(trusting.send(get(url))).body, "secure") << "again, from the shared store";
}

TEST(HttpClientTest, AnExtraAuthorityWithoutACertificateRefusesTheConnection) {
    TestOrigin origin(TestOrigin::Transport::tls, {"service.quil.test"});
    origin.script("/", ScriptedReply::ok("secure"));
    const QString url = origin.urlWithHost(QStringLiteral("service.quil.test"), QStringLiteral("/"));
    HttpClient broken(HttpClientOptions{.resolve = {QStringLiteral("service.quil.test:%1:127.0.0.1").arg(origin.port())},
                                        .extraCaPem = QByteArray("not a certificate")});
    expectFailure<HandshakeException>(test::startTask(broken.send(get(url))));
}

TEST(HttpClientTest, BodyCapAllowsExactlyTheLimit) {
    TestOrigin origin;
    origin.script("/", ScriptedReply::ok(std::string(100, 'x')));
    HttpClient client;
    auto request = get(origin.url());
    request.limits = HttpLimits{.maxBodyBytes = 100};
    EXPECT_EQ(test::runTask(client.send(request)).body.size(), 100);

    request.limits = HttpLimits{.maxBodyBytes = 99};
    const auto error = expectFailure<HttpException>(test::startTask(client.send(request)));
    EXPECT_EQ(error.failure(), HttpFailure::bodyTooLarge);
}

TEST(HttpClientTest, ACutBodyIsASocketFailure) {
    TestOrigin origin;
    ScriptedReply reply = ScriptedReply::ok("0123456789");
    reply.cutAfter = 4;
    origin.script("/", reply);
    HttpClient client;
    expectFailure<SocketException>(test::startTask(client.send(get(origin.url()))));
}

class HttpClientStallTest : public ::testing::Test {
protected:
    HttpClientStallTest() {
        ScriptedReply stalled = ScriptedReply::ok("0123456789");
        stalled.stallAfter = 4;
        origin.script("/stall", stalled);
        ScriptedReply held = ScriptedReply::ok("late");
        held.holdHead = true;
        origin.script("/held", held);
    }

    // Waits (in real time) until the stalled body has begun to arrive.
    bool bodyBegun(const std::shared_ptr<Streamed>& state) {
        return test::spinUntil([&]() { return !state->received.isEmpty(); });
    }

    std::shared_ptr<Streamed> startShared(HttpRequest request) {
        auto state = std::make_shared<Streamed>();
        state->future = test::startTask(client.stream(
            std::move(request), [raw = state.get()](const HttpResponse&, QByteArrayView chunk) {
                raw->received.append(chunk);
            }));
        return state;
    }

    FakeClock clock;
    TestOrigin origin;
    HttpClient client{HttpClientOptions{.clock = &clock, .scheduler = &clock}};
};

TEST_F(HttpClientStallTest, CancellingEndsATransferMidBody) {
    CancellationSource cancel;
    auto request = get(origin.url(QStringLiteral("/stall")));
    request.cancel = cancel.token();
    auto state = startShared(request);
    ASSERT_TRUE(bodyBegun(state));
    EXPECT_EQ(state->received, "0123");
    cancel.cancel();
    expectFailure<CancelledException>(state->future);
    EXPECT_EQ(client.requestsInFlight(), 0u);
}

TEST_F(HttpClientStallTest, IdleLimitCountsFromTheLastChunk) {
    auto request = get(origin.url(QStringLiteral("/stall")));
    request.limits = HttpLimits{.idle = 15s};
    auto state = startShared(request);
    ASSERT_TRUE(bodyBegun(state));
    clock.advance(14999ms);
    EXPECT_FALSE(state->future.isReady());
    clock.advance(1ms);
    const auto error = expectFailure<TimeoutException>(state->future);
    EXPECT_TRUE(error.message().contains(QStringLiteral("15000 ms")));
}

TEST_F(HttpClientStallTest, HeadAndTotalLimitsEndAWaitingRequest) {
    auto headLimited = get(origin.url(QStringLiteral("/held")));
    headLimited.limits = HttpLimits{.head = 15s};
    auto totalLimited = get(origin.url(QStringLiteral("/stall")));
    totalLimited.limits = HttpLimits{.head = 15s, .total = 20s};
    auto waiting = startShared(headLimited);
    auto streaming = startShared(totalLimited);
    ASSERT_TRUE(bodyBegun(streaming));
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits("/held") == 1; }));

    clock.advance(15s);
    expectFailure<TimeoutException>(waiting->future);
    EXPECT_FALSE(streaming->future.isReady()) << "its head came in time";
    clock.advance(5s);
    expectFailure<TimeoutException>(streaming->future);
}

TEST_F(HttpClientStallTest, ForceCloseFailsEveryRequestInFlight) {
    auto first = startShared(get(origin.url(QStringLiteral("/stall"))));
    auto second = startShared(get(origin.url(QStringLiteral("/held"))));
    ASSERT_TRUE(bodyBegun(first));
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits("/held") == 1; }));

    client.close();
    EXPECT_EQ(expectFailure<HttpException>(first->future).failure(), HttpFailure::closed);
    EXPECT_EQ(expectFailure<HttpException>(second->future).failure(), HttpFailure::closed);
    EXPECT_EQ(client.requestsInFlight(), 0u);
    EXPECT_EQ(expectFailure<HttpException>(test::startTask(client.send(get(origin.url())))).failure(),
              HttpFailure::closed);
}

TEST_F(HttpClientStallTest, AnOpenedExchangeGivesItsStatusBeforeTheBodyAndEndsUnread) {
    ScriptedReply large = ScriptedReply::withStatus(206, std::string(16 << 20, 'x'));
    large.headers.emplace_back("X-Size", "16M");
    large.stallAfter = 0;
    origin.script("/large", large);

    auto exchange = test::runTask(client.open(get(origin.url(QStringLiteral("/large")))));
    EXPECT_EQ(exchange->head().statusCode, 206);
    EXPECT_EQ(exchange->head().header("x-size"), QByteArray("16M"));
    EXPECT_TRUE(exchange->head().body.isEmpty());
    EXPECT_EQ(client.requestsInFlight(), 1u);

    exchange->end();
    EXPECT_THROW(test::runTask(exchange->next()), CancelledException);
    ASSERT_TRUE(test::spinUntil([&]() { return client.requestsInFlight() == 0; }));
    exchange.reset();
}

TEST_F(HttpClientStallTest, AReaderGetsTheWholeBodyWhileTheTransferWaitsForIt) {
    std::string body(8 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>((i * 7919) % 251);
    }
    origin.script("/body", ScriptedReply::ok(body));
    auto exchange = test::runTask(client.open(get(origin.url(QStringLiteral("/body")))));
    ASSERT_TRUE(test::spinUntil([&]() { return exchange->bufferedBytes() >= (1u << 20); }));

    // A slow reader: several turns of the event loop between chunks, each a chance to deliver more.
    constexpr std::size_t kMostWaiting = (1u << 20) + (64u << 10);
    std::size_t mostWaiting = 0;
    QByteArray received;
    while (auto chunk = test::runTask(exchange->next())) {
        received += *chunk;
        for (int turn = 0; turn < 3; ++turn) {
            QCoreApplication::processEvents();
        }
        mostWaiting = std::max(mostWaiting, exchange->bufferedBytes());
    }
    EXPECT_LE(mostWaiting, kMostWaiting);
    EXPECT_EQ(received.size(), static_cast<qsizetype>(body.size()));
    EXPECT_TRUE(received == QByteArray::fromStdString(body)) << "nothing lost or repeated across the pauses";
    EXPECT_EQ(client.requestsInFlight(), 0u);
}

TEST_F(HttpClientStallTest, WhatEndsAnOpenedExchangeReachesItsReader) {
    ScriptedReply cut = ScriptedReply::ok("0123456789");
    cut.cutAfter = 4;
    origin.script("/cut", cut);
    auto broken = test::runTask(client.open(get(origin.url(QStringLiteral("/cut")))));
    QByteArray received;
    EXPECT_THROW(
        while (auto chunk = test::runTask(broken->next())) { received += *chunk; }, SocketException);
    EXPECT_EQ(received, "0123");

    auto request = get(origin.url(QStringLiteral("/stall")));
    request.limits = HttpLimits{.idle = 15s};
    auto stalled = test::runTask(client.open(request));
    EXPECT_EQ(test::runTask(stalled->next()), QByteArray("0123"));
    clock.advance(15s);
    EXPECT_THROW(test::runTask(stalled->next()), TimeoutException);

    auto closing = test::runTask(client.open(get(origin.url(QStringLiteral("/stall")))));
    client.close();
    try {
        while (test::runTask(closing->next())) {
        }
        ADD_FAILURE() << "the body ended normally";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.failure(), HttpFailure::closed);
    }
}

TEST_F(HttpClientStallTest, ASinkErrorEndsTheRequestWithIt) {
    auto future = test::startTask(client.stream(get(origin.url(QStringLiteral("/stall"))),
                                                [](const HttpResponse&, QByteArrayView) {
                                                    throw FormatException(QStringLiteral("bad bytes"));
                                                }));
    expectFailure<FormatException>(future);
}

}  // namespace
}  // namespace quil
