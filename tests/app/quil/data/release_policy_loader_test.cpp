/*
 * Checks the download of a release policy document over HTTPS, from the link that may be asked for
 * to the bytes that count as a document. The fixture runs a local TLS origin, points the global
 * ServiceOrigin at it and builds loaders whose clients resolve the service's name to the loopback
 * address. Replies are scripted per path, and a fetch is reduced to one string, the document or
 * the error, so that outcomes fit in a table. A fake clock drives the time limit, so fifteen
 * seconds pass without waiting.
 */
#include "app/quil/data/release_policy_loader.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/service_origin.h"
#include "app/utils/bounded_json.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>


namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::ScriptedReply;
using test::TestOrigin;

const QString kHost = QStringLiteral("api.quilvpn.example");
const std::string kPath = "/api/access/v1/releases/macos";

// A JSON object of exactly `size` bytes.
std::string documentOfSize(std::size_t size) {
    // The head is 34 bytes and the closing quote and brace are 2, so a size of 32768 gets 32732
    // letters of padding. A size below 36 would wrap the unsigned subtraction.
    const std::string head = R"({"schema":1,"release":null,"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// A document `depth` containers deep, the depth under a key the rules ignore.
std::string documentOfDepth(int depth) {
    // The object itself is the first level, so depth 3 gives "x":[[]]. The depth must be at least
    // 2, because at 1 the key would have no value and the text would not be JSON.
    return R"({"schema":1,"release":null,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The document's text, or the error's kind and text.
std::string outcomeOf(const SharedFuture<Json>& fetch) {
    try {
        // dump() writes no spaces, and ordered_json keeps the keys in the order received, so a
        // compact document comes back as the same text that was sent.
        return test::waitReady(fetch).dump();
    } catch (const AppError& error) {
        return error.toString().toStdString();
    }
}

// The loader against a TLS origin under the service's name, counting the clients it makes.
class ReleasePolicyLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceOrigin::setCurrent({kHost, origin.port()}); }
    void TearDown() override {
        // The origin is global state; without the reset the next test would start with this one's
        // port.
        ServiceOrigin::setCurrent({});
        origin.release();
    }

    ReleasePolicyLoader loader() {
        // The resolve entry, in curl's host:port:address form, leads the name to this machine
        // while the certificate is still checked against the name. One fake clock serves as time
        // source and scheduler, so advancing it fires the client's timers. The factory captures
        // the fixture, which must outlive the loaders.
        const HttpClientFactory clients([this]() {
            auto client = std::make_unique<HttpClient>(
                HttpClientOptions{.resolve = {QStringLiteral("%1:%2:127.0.0.1").arg(kHost).arg(origin.port())},
                                  .extraCaPem = origin.caPem(),
                                  .clock = &clock,
                                  .scheduler = &clock});
            ++clientsMade;
            return client;
        });
        return ReleasePolicyLoader(clients, clock);
    }
    // The default argument is evaluated at each call, so it picks up the origin set in SetUp. The
    // loader is a temporary that ends with this statement while the fetch may still be running.
    SharedFuture<Json> fetch(const QString& link = ReleasePolicyLoader::endpoint()) {
        return test::startTask(loader()(link));
    }
    std::string fetched(ScriptedReply reply) {
        origin.script(kPath, std::move(reply));
        return outcomeOf(fetch());
    }

    test::FakeClock clock;
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    std::size_t clientsMade = 0;
};

TEST_F(ReleasePolicyLoaderTest, TheLinkIsThePolicyOnTheServiceOrigin) {
    EXPECT_EQ(ReleasePolicyLoader::endpoint(),
              QStringLiteral("https://api.quilvpn.example:%1/api/access/v1/releases/macos").arg(origin.port()));
    const QString base = QStringLiteral("https://api.quilvpn.example:%1").arg(origin.port());
    // Each link differs from the endpoint in one way. The upper-case host and the path with ../
    // lead to the same place once normalised, yet are refused, so the link is held to its exact
    // spelling.
    for (const QString& link : {
             QStringLiteral("http://api.quilvpn.example:%1/api/access/v1/releases/macos").arg(origin.port()),
             base + QStringLiteral("/api/access/v1/releases/ios"),
             base + QStringLiteral("/api/access/v1/releases/macos/"),
             base + QStringLiteral("/api/access/v1/releases/macos?x=1"),
             base + QStringLiteral("/api/access/v1/releases/macos#top"),
             base + QStringLiteral("/api/access/v1/releases/../releases/macos"),
             QStringLiteral("https://api.quilvpn.example/api/access/v1/releases/macos"),
             QStringLiteral("https://API.quilvpn.example:%1/api/access/v1/releases/macos").arg(origin.port()),
             QStringLiteral("https://user@api.quilvpn.example:%1/api/access/v1/releases/macos").arg(origin.port()),
             QStringLiteral("https://127.0.0.1:%1/api/access/v1/releases/macos").arg(origin.port()),
         }) {
        EXPECT_EQ(outcomeOf(fetch(link)), "FormatException: Invalid Apple release endpoint") << link.toStdString();
    }
    EXPECT_TRUE(origin.requests().empty()) << "nothing is sent to another link";
    // This also covers attempts the origin could not have recorded, such as plain HTTP or the
    // default port: the link is refused before a client is made.
    EXPECT_EQ(clientsMade, 0u);

    // 443 is the default for HTTPS, so it is left out of the link; any other port is written.
    ServiceOrigin::setCurrent({kHost, 443});
    EXPECT_EQ(ReleasePolicyLoader::endpoint(), QStringLiteral("https://api.quilvpn.example/api/access/v1/releases/macos"));
}

TEST_F(ReleasePolicyLoaderTest, APlainGetWithoutGrantOrUserAgent) {
    const std::string document = R"({"schema":1,"release":null})";
    EXPECT_EQ(fetched(ScriptedReply::ok(document)), document);
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests.front();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, kPath);
    EXPECT_EQ(sent.query, "");
    EXPECT_EQ(sent.body, "");
    EXPECT_EQ(sent.header("accept-encoding"), "identity");
    EXPECT_EQ(sent.header("cache-control"), "no-cache");
    // These must be missing altogether: header() gives an empty optional, which differs from a
    // header sent with an empty value.
    for (const char* absent : {"authorization", "user-agent", "cookie", "x-quil-capabilities", "content-type"}) {
        EXPECT_EQ(sent.header(absent), std::nullopt) << absent;
    }
}

TEST_F(ReleasePolicyLoaderTest, WhatCountsAsADocument) {
    const std::string unavailable = "HttpException: iOS publication unavailable";
    const std::string invalid = "FormatException: Invalid iOS publication";
    ScriptedReply typedAsText = ScriptedReply::ok(R"({"schema":1})");
    typedAsText.contentType = "text/html";
    // The size limit includes 32768 itself. In the UTF-8 rows, C3 needs a continuation byte and 28
    // is not one, while C0 AF is a two-byte spelling of the slash, 2F, which UTF-8 forbids. The
    // 404 row shows that a good body does not make up for the status.
    const struct {
        const char* name;
        ScriptedReply reply;
        std::string expected;
    } cases[] = {
        {"32768 bytes", ScriptedReply::ok(documentOfSize(32'768)), documentOfSize(32'768)},
        {"32769 bytes", ScriptedReply::ok(documentOfSize(32'769)), "HttpException: iOS publication too large"},
        {"a 302 to a document", ScriptedReply::redirect(302, "/api/access/v1/releases/current"), unavailable},
        {"301", ScriptedReply::redirect(301, kPath), unavailable},
        {"204", ScriptedReply::withStatus(204), unavailable},
        {"404 with a document", ScriptedReply::withStatus(404, R"({"schema":1})"), unavailable},
        {"500", ScriptedReply::withStatus(500), unavailable},
        {"the type does not matter", typedAsText, R"({"schema":1})"},
        {"non-ASCII text", ScriptedReply::ok(R"({"notes":"Что нового"})"), R"({"notes":"Что нового"})"},
        {"malformed UTF-8 in a text", ScriptedReply::ok("{\"notes\":\"\xC3\x28\"}"), invalid},
        {"an overlong encoding", ScriptedReply::ok("{\"notes\":\"\xC0\xAF\"}"), invalid},
        {"not JSON", ScriptedReply::ok("schema=1"), invalid},
        {"JSON followed by more", ScriptedReply::ok(R"({"schema":1} {})"), invalid},
        {"a JSON list", ScriptedReply::ok("[1]"), invalid},
        {"JSON null", ScriptedReply::ok("null"), invalid},
        {"an empty body", ScriptedReply::ok(""), invalid},
        {"nested as deep as allowed", ScriptedReply::ok(documentOfDepth(kMostServiceJsonDepth)),
         documentOfDepth(kMostServiceJsonDepth)},
        {"one level deeper", ScriptedReply::ok(documentOfDepth(kMostServiceJsonDepth + 1)), invalid},
        {"a key given twice", ScriptedReply::ok(R"({"schema":1,"schema":2})"), invalid},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(fetched(row.reply), row.expected) << row.name;
    }
    EXPECT_EQ(origin.hits("/api/access/v1/releases/current"), 0) << "redirects are not followed";
    EXPECT_EQ(clientsMade, std::size(cases)) << "one client per fetch";
}

TEST_F(ReleasePolicyLoaderTest, AnOversizedBodyIsRefusedAsItArrives) {
    // The rest of the body never comes: the refusal cannot wait for its end.
    ScriptedReply endless = ScriptedReply::ok(std::string(100'000, ' '));
    // The stall comes after the limit of 32768, so the byte that breaks it is sure to be
    // delivered.
    endless.stallAfter = 40'000;
    origin.script(kPath, endless);
    auto pending = fetch();
    // The fake clock stands still here, so the fetch cannot be ending because of its time limit.
    ASSERT_TRUE(test::spinUntil([&]() { return pending.isReady(); }));
    EXPECT_EQ(outcomeOf(pending), "HttpException: iOS publication too large");
}

TEST_F(ReleasePolicyLoaderTest, TheWholeExchangeEndsAfterFifteenSeconds) {
    ScriptedReply heldHead = ScriptedReply::ok("{}");
    heldHead.holdHead = true;
    ScriptedReply stalledBody = ScriptedReply::ok(R"({"schema":1,"release":null})");
    stalledBody.stallAfter = 5;
    // One reply withholds even the head, the other stops 5 bytes into the body; the same limit has
    // to end both.
    for (const auto& reply : {heldHead, stalledBody}) {
        origin.script(kPath, reply);
        // The origin's count runs on through the loop, so the second pass starts from 1 and has to
        // look for 2.
        const int before = origin.hits(kPath);
        auto pending = fetch();
        // The clock may move only once the request has arrived; otherwise the test would not show
        // a limit on an exchange under way.
        ASSERT_TRUE(test::spinUntil([&]() { return origin.hits(kPath) == before + 1; }));
        clock.advance(15s - 1ms);
        // Whatever is due gets to run before the check, so a limit that fired a millisecond early
        // would be caught.
        test::FakeClock::drain();
        EXPECT_FALSE(pending.isReady());
        clock.advance(1ms);
        ASSERT_TRUE(test::spinUntil([&]() { return pending.isReady(); }));
        EXPECT_TRUE(pending.hasError());
        EXPECT_EQ(clock.pendingTimers(), 0u) << "the limit goes with the exchange";
    }
}

}  // namespace
}  // namespace quil
