// The support client's service probes against loopback TLS origins, on a FakeClock.
#include "app/quil/data/diagnostics_io.h"

#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"
#include "tests/support/support_form.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::ScriptedReply;
using test::TestOrigin;

const QString kHost = QStringLiteral("api.quilvpn.example");
// The key picks the rules of judgement. This one is judged by a JSON error object, while `kWeb`
// and the made-up keys "a" and "b" are judged by status, media type and body.
const QString kOpenAi = QStringLiteral("openai");
const QString kWeb = QStringLiteral("web");
// For the `kOpenAi` key this 401 body counts as success: the probes send no authorization, so a
// reachable service has to answer with a refusal. The raw literals are joined by the compiler into
// one line of JSON.
const std::string kExpectedRefusal =
    R"({"error":{"message":"Missing bearer authentication in header","type":"invalid_request_error",)"
    R"("param":null,"code":null}})";

// The content type is set after `withStatus`, so it replaces whatever that call chose. An empty
// string is passed on as it is and serves the "no media type" case.
ScriptedReply typed(int status, std::string body, std::string contentType) {
    ScriptedReply reply = ScriptedReply::withStatus(status, std::move(body));
    reply.contentType = std::move(contentType);
    return reply;
}

// A result as "status code latency?", for compact comparisons.
std::string describe(const ServiceProbe& probe) {
    // The latency value is dropped and only its presence is kept, as most tests have no fixed
    // duration to compare. A probe with status ok, 1250.0 ms and code 200 becomes "ok 200 timed";
    // a timeout with neither number becomes "timeout - untimed".
    std::string text(storedText(probe.status));
    text += probe.httpCode ? " " + std::to_string(*probe.httpCode) : " -";
    text += probe.latencyMs ? " timed" : " untimed";
    return text;
}

// The order of the probes is kept, so comparing two of these lists also checks that results were
// stored in the order of the URLs.
std::vector<std::string> describe(const std::vector<ServiceProbe>& probes) {
    std::vector<std::string> texts;
    for (const auto& probe : probes) {
        texts.push_back(describe(probe));
    }
    return texts;
}

// Probes of a probe set on a loopback TLS origin that the clients trust (as they trust the
// service's authority), every client on the test's FakeClock.
class ServiceProbesTest : public ::testing::Test {
protected:
    // The null second argument means no measurement journal, which probes do not need. Tests that
    // call this directly keep the backend in a local variable that hides the fixture's member of
    // the same name.
    std::unique_ptr<HttpDiagnosticsBackend> backendFor(ProbeUrls probes) {
        return std::make_unique<HttpDiagnosticsBackend>(
            test::supportClientDependencies(origin, kHost, clock), nullptr, std::move(probes));
    }

    // Runs the set in the background; every progress call records the results it sees.
    SharedFuture<void> start(HttpDiagnosticsBackend& backend) {
        // The callback copies the whole result set. Storing the shared pointer instead would make
        // all entries of `progress` show the final state, and the tests on intermediate states
        // would prove nothing.
        return test::startTask(
            backend.runProbes(results, [this]() { progress.push_back(*results); }));
    }

    // The results of `key` after running a set with that key alone.
    std::vector<std::string> run(const QString& key, const QStringList& urls) {
        // Each run gets a new backend and a new result set, so a result left by an earlier table
        // row cannot pass for this one. The local backend outlives the task because `waitReady`
        // comes first. A key without any result gives an empty list. `progress` is not cleared
        // here.
        auto backend = backendFor({{key, urls}});
        results = std::make_shared<ProbeResults>();
        test::waitReady(start(*backend));
        const auto* found = results->find(key);
        return found ? describe(*found) : std::vector<std::string>{};
    }
    // Starts a set of `key` with `count` probes of `path`, whose answer waits for release, and
    // returns once the first request has arrived.
    SharedFuture<void> startHeld(const QString& key, const std::string& path, int count, ScriptedReply reply) {
        // Waiting for the first hit puts the request on the wire before the caller moves the clock
        // or cancels. The backend goes into the member, as the task is still running when this
        // returns. A failed wait is an EXPECT, because ASSERT macros cannot be used in a function
        // that returns a value.
        reply.holdHead = true;
        origin.script(path, reply);
        backend = backendFor({{key, QStringList(count, origin.url(QString::fromStdString(path)))}});
        auto running = start(*backend);
        EXPECT_TRUE(test::spinUntil([this, path]() { return origin.hits(path) == 1; }));
        return running;
    }
    // A wrong number of results comes back as text such as "results: 0", which matches no expected
    // value, so the table tests need no separate size check.
    std::string runOne(const QString& key, const std::string& path) {
        const auto all = run(key, {origin.url(QString::fromStdString(path))});
        return all.size() == 1 ? all.front() : "results: " + std::to_string(all.size());
    }

    // Members are destroyed in reverse order, so the clock and the origin outlive the backend that
    // uses them. Keep both declared above it.
    FakeClock clock;
    TestOrigin origin{TestOrigin::Transport::tls};
    std::unique_ptr<HttpDiagnosticsBackend> backend;
    std::shared_ptr<ProbeResults> results = std::make_shared<ProbeResults>();
    // One copy of the results per progress call, oldest first, over the whole test.
    std::vector<ProbeResults> progress;
};

TEST_F(ServiceProbesTest, OtherKeysAreJudgedByStatusMediaTypeAndBody) {
    // At 200000 bytes the body is far over the 65536 that a probe reads. The stalled reply stops
    // at 70000, past that limit, so a correct reader has its verdict before the stall.
    std::string large(200'000, 'x');
    ScriptedReply stalled = typed(200, large, "image/png");
    stalled.stallAfter = 70'000;  // a reader that does not stop at 65536 bytes waits here
    ScriptedReply cut = typed(200, large, "text/html");
    // The connection ends after 100 of the 200000 bytes. Although a 200 had arrived, the result
    // keeps neither code nor latency: an incomplete body counts as a network error.
    cut.cutAfter = 100;
    // The URL decides which media type is wanted: the same PNG is ok at "/logo.png" and unexpected
    // at "/index". Status comes before media type, so a 451 with an HTML body is restricted even
    // for an image. Of the other codes here, 401, 403 and 429 are restricted, while 204, 300 and
    // 500 are http_error.
    const struct {
        const char* name;
        std::string path;
        ScriptedReply reply;
        std::string expected;
    } cases[] = {
        {"an image", "/logo.png", typed(200, "\x89PNG", "image/png"), "ok 200 timed"},
        {"a jpeg with a parameter", "/photo.jpg", typed(200, "\xff\xd8", "Image/JPEG; q=1"),
         "ok 200 timed"},
        {"an HTML page for an image", "/logo.png", typed(200, "<html></html>", "text/html"),
         "unexpected 200 timed"},
        {"an empty image", "/logo.png", typed(200, "", "image/png"), "unexpected 200 timed"},
        {"451 for an image", "/logo.png", typed(451, "blocked", "text/html"),
         "restricted 451 timed"},
        {"a page", "/", typed(200, "<html></html>", "text/html; charset=utf-8"), "ok 200 timed"},
        {"an image for a page", "/index", typed(200, "\x89PNG", "image/png"),
         "unexpected 200 timed"},
        {"JSON for a page", "/", typed(200, "{}", "application/json"), "unexpected 200 timed"},
        {"no media type", "/", typed(200, "x", ""), "unexpected 200 timed"},
        {"401", "/", typed(401, "", "text/plain"), "restricted 401 timed"},
        {"403", "/", typed(403, "", "text/plain"), "restricted 403 timed"},
        {"429", "/", typed(429, "", "text/plain"), "restricted 429 timed"},
        {"204", "/", typed(204, "", "text/plain"), "http_error 204 timed"},
        {"300 is not followed", "/", ScriptedReply::redirect(300, "/elsewhere"),
         "http_error 300 timed"},
        {"500", "/", typed(500, "oops", "text/plain"), "http_error 500 timed"},
        {"reading stops at 65536 bytes", "/big.png", stalled, "ok 200 timed"},
        {"a cut body", "/", cut, "network_error - untimed"},
    };
    // Several rows share a path, and scripting it again replaces the earlier reply, so a row must
    // be scripted right before its run.
    for (const auto& c : cases) {
        origin.script(c.path, c.reply);
        EXPECT_EQ(runOne(kWeb, c.path), c.expected) << c.name;
    }
    EXPECT_EQ(origin.hits("/elsewhere"), 0);
}

TEST_F(ServiceProbesTest, TheAiProbeIsJudgedByItsJsonErrorObject) {
    // The opening has 30 characters and the closing 2, so this complete JSON object is 30 + 16400
    // + 2 = 16432 bytes, 48 more than the 16384 that are read for this key.
    std::string large = R"({"error":{"code":null},"pad":")" + std::string(16'400, 'x') + "\"}";
    ScriptedReply stalled = typed(401, large + std::string(100'000, ' '), "application/json");
    stalled.stallAfter = 20'000;  // a reader that does not stop at 16384 bytes waits here
    // The bad byte needs an ordinary literal of its own, since a raw literal would keep the
    // backslash and letters as text.
    const std::string withBadByte =
        R"({"error":{"message":"Missing bearer authentication in header",)"
        R"("type":"invalid_request_error","code":null,"x":")"
        "\xff"
        R"("}})";
    // Several answers are judged differently here than for other keys: an HTML 403 is unexpected,
    // not restricted, and even a first redirect is not followed. An oversized body is unexpected
    // and untimed, which sets it apart from a body that was read and found wrong, as that one is
    // timed.
    const struct {
        const char* name;
        ScriptedReply reply;
        std::string expected;
    } cases[] = {
        {"the expected refusal", typed(401, kExpectedRefusal, "application/json"), "ok 401 timed"},
        {"with a charset", typed(401, kExpectedRefusal, "application/json; charset=utf-8"),
         "ok 401 timed"},
        {"malformed UTF-8 is replaced, not refused", typed(401, withBadByte, "application/json"),
         "ok 401 timed"},
        {"the refusal as text", typed(401, kExpectedRefusal, "text/plain"), "unexpected 401 timed"},
        {"an HTML 403", typed(403, "<html>Forbidden</html>", "text/html"), "unexpected 403 timed"},
        {"the region",
         typed(403, R"({"error":{"code":"unsupported_country_region_territory"}})",
               "application/json"),
         "region_restricted 403 timed"},
        {"a JSON list", typed(200, "[]", "application/json"), "unexpected 200 timed"},
        {"a server error", typed(500, R"({"error":{"code":"server_error"}})", "application/json"),
         "http_error 500 timed"},
        {"16385 bytes", typed(401, large, "application/json"), "unexpected 401 untimed"},
        {"reading stops past 16384 bytes", stalled, "unexpected 401 untimed"},
        {"a redirect is never followed", ScriptedReply::redirect(302, "/v1/models/"),
         "unexpected 302 timed"},
    };
    for (const auto& c : cases) {
        origin.script("/v1/models", c.reply);
        EXPECT_EQ(runOne(kOpenAi, "/v1/models"), c.expected) << c.name;
    }
    // Hits are counted by exact path, so the trailing slash separates the redirect's target from
    // the probed URL.
    EXPECT_EQ(origin.hits("/v1/models/"), 0);
}

TEST_F(ServiceProbesTest, WhatTheRequestsCarry) {
    origin.script("/v1/models", typed(401, kExpectedRefusal, "application/json"));
    origin.script("/", typed(200, "<html></html>", "text/html"));
    auto backend =
        backendFor({{kOpenAi, {origin.url(QStringLiteral("/v1/models"))}}, {kWeb, {origin.url()}}});
    test::waitReady(start(*backend));
    // The two keys run side by side, so their requests may arrive in either order. The loop
    // therefore tells them apart by path and not by index.
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        const bool openAi = request.path == "/v1/models";
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("accept-encoding"), "identity");
        EXPECT_EQ(request.header("user-agent"), "QuilVPN/0.1");
        // The comparison works in both directions: the AI probe must ask for JSON, and the web
        // probe must not.
        EXPECT_EQ(request.header("accept") == "application/json", openAi) << request.path;
        EXPECT_EQ(request.header("authorization"), std::nullopt);
    }
}

TEST_F(ServiceProbesTest, RedirectsAreFollowedWithinTheOriginUpToThree) {
    const std::string port = std::to_string(origin.port());
    // `requests` counts the first request too, so three followed redirects make 1 + 3 = 4. In the
    // first row the relative "r2" resolves against "/r1" to "/r2", and the final PNG is ok
    // although "/start" has no image suffix: the URL reached sets the wanted type. In the second
    // row the 308 from "/r3" would be a fourth redirect, so it becomes the result itself.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, ScriptedReply>> chain;  // from "/start"
        std::string expected;
        int requests;
    } cases[] = {
        {"three",
         {{"/start", ScriptedReply::redirect(301, "/r1")},
          {"/r1", ScriptedReply::redirect(302, "r2")},
          {"/r2", ScriptedReply::redirect(303, "https://127.0.0.1:" + port + "/final.png")},
          {"/final.png", typed(200, "\x89PNG", "image/png")}},
         "ok 200 timed",
         4},
        {"a fourth",
         {{"/start", ScriptedReply::redirect(301, "/r1")},
          {"/r1", ScriptedReply::redirect(302, "/r2")},
          {"/r2", ScriptedReply::redirect(307, "/r3")},
          {"/r3", ScriptedReply::redirect(308, "/final")},
          {"/final", typed(200, "page", "text/plain")}},
         "unexpected 308 timed",
         4},
        {"the last one's answer counts",
         {{"/start", ScriptedReply::redirect(307, "/gone")},
          {"/gone", typed(404, "", "text/plain")}},
         "http_error 404 timed",
         2},
        {"another host",
         {{"/start", ScriptedReply::redirect(302, "https://localhost:" + port + "/final")},
          {"/final", typed(200, "page", "text/plain")}},
         "unexpected 302 timed",
         1},
        {"another port",
         {{"/start", ScriptedReply::redirect(302, "https://127.0.0.1:1/final")}},
         "unexpected 302 timed",
         1},
        {"another scheme",
         {{"/start", ScriptedReply::redirect(302, "http://127.0.0.1:" + port + "/final")}},
         "unexpected 302 timed",
         1},
        {"user information",
         {{"/start", ScriptedReply::redirect(302, "https://user@127.0.0.1:" + port + "/final")},
          {"/final", typed(200, "page", "text/plain")}},
         "unexpected 302 timed",
         1},
        {"no location", {{"/start", typed(302, "", "text/html")}}, "unexpected 302 timed", 1},
        {"two locations",
         {{"/start",
           [] {
               // `redirect` already sets one Location, so this adds a second with the same value.
               // Even two equal headers spoil the reply, and the 302 is not reported.
               auto reply = ScriptedReply::redirect(302, "/final");
               reply.headers.emplace_back("Location", "/final");
               return reply;
           }()}},
         "network_error - untimed",
         1},
    };
    for (const auto& c : cases) {
        for (const auto& [path, reply] : c.chain) {
            origin.script(path, reply);
        }
        // The origin keeps its request list over all rows, so the row's own count is a difference.
        // It matters because "/final" stays scripted from earlier rows: a wrongly followed
        // redirect could get an answer, and the count would reveal it.
        const auto before = origin.requests().size();
        EXPECT_EQ(runOne(kWeb, "/start"), c.expected) << c.name;
        EXPECT_EQ(static_cast<int>(origin.requests().size() - before), c.requests) << c.name;
    }
}

TEST_F(ServiceProbesTest, FailuresWithoutAReply) {
    // The clients trust the fixture's origin and not this second one, so the handshake fails and
    // no HTTP request reaches it. The "invalid" top-level domain is reserved and does not resolve,
    // which gives the DNS failure.
    TestOrigin untrusted{TestOrigin::Transport::tls};
    EXPECT_EQ(run(kWeb, {QStringLiteral("https://quil-probe.invalid/")}),
              std::vector<std::string>{"dns_error - untimed"});
    EXPECT_EQ(run(kWeb, {untrusted.url()}), std::vector<std::string>{"tls_error - untimed"});
    EXPECT_EQ(untrusted.hits("/"), 0);
}

TEST_F(ServiceProbesTest, ALatencyRunsFromTheStartToTheVerdict) {
    auto running = startHeld(kWeb, "/", 1, typed(200, "<html></html>", "text/html"));
    clock.advance(1250ms);
    origin.release();
    test::waitReady(running);
    ASSERT_NE(results->find(kWeb), nullptr);
    // Exact comparison of the double works because time moves only by the 1250 ms advanced above
    // while the reply was held.
    EXPECT_EQ(results->find(kWeb)->front(), (ServiceProbe{ProbeStatus::ok, 1250.0, 200}));
}

TEST_F(ServiceProbesTest, AStalledReplyTimesOutAtEightSeconds) {
    auto running = startHeld(kOpenAi, "/v1/models", 2, typed(401, kExpectedRefusal, "application/json"));
    clock.advance(7999ms);
    // Draining runs the work already queued, so a timeout that fired too early would appear in
    // `progress` before the check.
    FakeClock::drain();
    EXPECT_TRUE(progress.empty()) << "7.999 s";
    clock.advance(1ms);
    // The second probe starts on the same stalled answer and times out in turn.
    ASSERT_TRUE(test::spinUntil([this]() { return origin.hits("/v1/models") == 2; }));
    // The second probe has its own eight seconds, counted from its start at 8 s. Waiting for its
    // request first ensures that its limit is running before the clock moves on to 16 s.
    clock.advance(8s);
    test::waitReady(running);
    EXPECT_EQ(describe(*results->find(kOpenAi)),
              (std::vector<std::string>{"timeout - untimed", "timeout - untimed"}));
    EXPECT_EQ(progress.size(), 2u);
}

TEST_F(ServiceProbesTest, AStopDuringTheFirstAiRequestCancelsBoth) {
    auto running = startHeld(kOpenAi, "/v1/models", 2, typed(401, kExpectedRefusal, "application/json"));
    backend->cancelMeasurement();
    test::waitReady(running);
    // The release comes after the results are in, so the held answer cannot race with the
    // cancellation.
    origin.release();
    EXPECT_EQ(describe(*results->find(kOpenAi)),
              (std::vector<std::string>{"cancelled - untimed", "cancelled - untimed"}));
    EXPECT_EQ(origin.hits("/v1/models"), 1) << "no second request";
    ASSERT_EQ(progress.size(), 2u) << "one progress call per result";
    // The sizes 1 and 2 show that a result is entered before its progress call, also for the probe
    // that was never sent.
    EXPECT_EQ(progress[0].find(kOpenAi)->size(), 1u);
    EXPECT_EQ(progress[1].find(kOpenAi)->size(), 2u);
}

TEST_F(ServiceProbesTest, DisposeCancelsTheProbeInFlightAndEveryLaterOne) {
    auto running = startHeld(kWeb, "/", 3, typed(200, "<html></html>", "text/html"));
    backend->dispose();
    test::waitReady(running);
    origin.release();
    // With three URLs, one is in flight and two have not started. All three still get a result, so
    // the list stays as long as the set.
    EXPECT_EQ(describe(*results->find(kWeb)),
              (std::vector<std::string>{"cancelled - untimed", "cancelled - untimed",
                                        "cancelled - untimed"}));
    EXPECT_EQ(origin.hits("/"), 1);
}

TEST_F(ServiceProbesTest, KeysRunSideBySideAndEnterInTheOrderOfTheirFirstResult) {
    ScriptedReply held = typed(200, "<html></html>", "text/html");
    held.holdHead = true;
    origin.script("/slow", held);
    origin.script("/fast", typed(200, "<html></html>", "text/html"));
    // The set starts "a" first; its first probe waits while all of "b" runs.
    auto backend =
        backendFor({{QStringLiteral("a"),
                     {origin.url(QStringLiteral("/slow")), origin.url(QStringLiteral("/fast"))}},
                    {QStringLiteral("b"),
                     {origin.url(QStringLiteral("/fast")), origin.url(QStringLiteral("/fast"))}}});
    auto running = start(*backend);
    // These two calls can only come from "b", as the first probe of "a" is held and its second
    // waits behind it. That makes the hit counts below stable.
    ASSERT_TRUE(test::spinUntil([this]() { return progress.size() == 2; }));
    EXPECT_EQ(origin.hits("/slow"), 1);
    EXPECT_EQ(origin.hits("/fast"), 2) << "a key's second URL waits for its first";
    origin.release();
    test::waitReady(running);

    ASSERT_EQ(results->entries().size(), 2u);
    // "b" comes first although "a" was started first, because a key enters the results with its
    // first finished probe.
    EXPECT_EQ(results->entries()[0].first, QStringLiteral("b"));
    EXPECT_EQ(results->entries()[1].first, QStringLiteral("a"));
    EXPECT_EQ(describe(results->entries()[1].second),
              (std::vector<std::string>{"ok 200 timed", "ok 200 timed"}));
    ASSERT_EQ(progress.size(), 4u);
    // The third call follows the release: "b" is complete and "a" has its first result. The fourth
    // call adds the second result of "a".
    EXPECT_EQ(progress[2].entries().size(), 2u);
    EXPECT_EQ(progress[2].find(QStringLiteral("a"))->size(), 1u);
}

TEST_F(ServiceProbesTest, AnEmptySetRunsNothing) {
    auto backend = backendFor({});
    // The task must still complete with nothing to wait for; otherwise this call would not return
    // normally.
    test::waitReady(start(*backend));
    EXPECT_TRUE(results->empty());
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(origin.requests().empty());
}

}  // namespace
}  // namespace quil
