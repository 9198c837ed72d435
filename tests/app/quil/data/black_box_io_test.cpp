/*
 * Checks what the report console's HTTP calls send, which replies they accept and the words in
 * which each refusal ends. A test scripts a reply on a loopback TLS origin, starts a call on the
 * backend and turns its end into one string to compare. Larger tables do this through a shared
 * helper that runs all rows on one backend. The service origin must be set before a backend is
 * built, because the base address is taken from it. Clients and time limits run on a fake clock,
 * so time passes only when a test moves it.
 */
#include "app/quil/data/black_box_io.h"

#include "app/quil/data/service_origin.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::ScriptedReply;
using test::TestOrigin;

const QString kHost = QStringLiteral("api.quilvpn.example");
const std::string kBase = "/support/black-box/v1/";
// 43 characters, with an underscore and a dash among them. The tests send this token, while the
// next one is what activation hands out, so the two cannot be mistaken for each other.
const std::string kToken = "GrantTokenGrantTokenGrantTokenGrantToken_-1";
const std::string kIssuedToken = "IssuedTokenIssuedTokenIssuedTokenIssued-_90";
const std::string kBuild = "1.4.0+88";
// 64 lower-case hex digits. Cutting off the first one gives the 63-digit id that the identity test
// expects to be refused.
const std::string kDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 43 characters, so that dropping one gives the refused secret of 42.
const std::string kSecret = "DeviceSecretDeviceSecretDeviceSecretDevice_";
const std::string kReportId = "e:fedcba9876543210fedcba9876543210";
const std::string kApproval = "Это устройство ещё не разрешено владельцем. Запрос на доступ отправлен.";
// The ending in brackets is added by outcomeOf when the error carries the access flag. The text
// for an unavailable service has no such ending, so a flag set there by mistake would fail the
// comparison.
const std::string kRevoked = "BlackBoxException: Доступ отозван. Введите код ещё раз. (access lost)";
const std::string kUnavailable = "BlackBoxException: Сервер чёрного ящика пока недоступен. Попробуйте позже.";

// A session made by hand lets a test make a granted call without activating first.
BlackBoxSession grantValue() {
    return BlackBoxSession(QString::fromStdString(kToken), QString::fromStdString(kBuild));
}

// The content type decides how a body is treated: the same JSON typed as plain text is refused on
// a 200, and its error code is not read on a 403.
ScriptedReply json(int status, const Json& body) {
    ScriptedReply reply = ScriptedReply::withStatus(status, body.dump());
    reply.contentType = "application/json";
    return reply;
}

ScriptedReply typed(ScriptedReply reply, std::string contentType) {
    reply.contentType = std::move(contentType);
    return reply;
}

// `object` dumped and padded with a "pad" member to exactly `bytes` bytes.
ScriptedReply ofSize(Json object, std::size_t bytes) {
    // The empty member is measured first, so that its key, quotes and comma are already counted.
    // After that each 'p' adds exactly one byte.
    object["pad"] = "";
    const std::size_t bare = object.dump().size();
    // The size asked for must not be below the bare size, or the unsigned difference would wrap
    // around. With a bare size of 400, for example, 524288 bytes need 523888 letters.
    object["pad"] = std::string(bytes - bare, 'p');
    return json(200, object);
}

// Fits the rules for a report, so tests break one field of it at a time.
Json reportJson(const std::string& id = kReportId) {
    return {{"id", id},
            {"received_at", "2026-03-01T07:00:00Z"},
            {"title", "Нет связи"},
            {"description", ""},
            {"platform", "macos"},
            {"app_version", "1.4.0+88"},
            {"kind", "error"},
            {"reporter", {{"id", "0123456789abcdef0123456789abcdef"}, {"name", "Анна"}, {"note", ""}}}};
}

// The cursor key is always written, and null in it marks the last page.
Json pageJson(std::size_t reports, Json nextCursor = nullptr) {
    Json list = Json::array();
    for (std::size_t i = 0; i < reports; ++i) {
        // 31 zeros and one digit make 32 characters after the prefix. The remainder keeps it to
        // one digit, so ids repeat from the eleventh report on, and a page with such repeats is
        // still accepted.
        list.push_back(reportJson("s:" + std::string(31, '0') + std::to_string(i % 10)));
    }
    return {{"reports", std::move(list)}, {"next_cursor", std::move(nextCursor)}};
}

// The id in the reply has to be the one that was asked for, so a test asking for another report
// must pass that id here too.
Json detailJson(Json sections, const std::string& id = kReportId) {
    return {{"report", reportJson(id)}, {"sections", std::move(sections)}, {"redacted", false}, {"truncated", false}};
}

Json section(const std::string& id, Json data) {
    return {{"id", id}, {"title", "Раздел"}, {"data", std::move(data)}};
}

// A list nested `levels` times below a root list: its innermost list lies at that depth.
Json nestedLists(int levels) {
    Json value = Json::array();
    for (int i = 0; i < levels; ++i) {
        // Json::array makes the wrapping explicit. Plain braces around a single JSON value may
        // copy it instead of nesting it. Two rounds give [[[]]], whose innermost list lies at
        // depth 2.
        value = Json::array({std::move(value)});
    }
    return value;
}

// `object` with lists nested 100000 deep under the key "x", written as text: as a value it
// could not even be written out.
ScriptedReply deepUnderIgnoredKey(const Json& object) {
    // The brackets take 200000 bytes, which stays below the 262144 bytes allowed for a detail
    // reply. The refusal therefore comes from the nesting and not from the size.
    constexpr std::size_t kLevels = 100'000;
    std::string text = object.dump();
    text.pop_back();
    return typed(ScriptedReply::withStatus(200, text + R"(,"x":)" + std::string(kLevels, '[') +
                                                    std::string(kLevels, ']') + "}"),
                 "application/json");
}

// A list of `items` zeros: one value more than its items.
Json zeros(std::size_t items) {
    return Json(std::vector<int>(items, 0));
}

// How a call ended: "done", or the error's kind and text, with the access flag of the console's
// own errors.
template <typename T>
std::string outcomeOf(const SharedFuture<T>& future) {
    // The future keeps its value, so callers can read the result once this says "done". Handlers
    // are tried in order, and the console's own errors come first so that their access flag is not
    // lost.
    try {
        test::waitReady(future);
    } catch (const BlackBoxException& error) {
        return "BlackBoxException: " + error.message().toStdString() + (error.accessLost() ? " (access lost)" : "");
    } catch (const AppError& error) {
        return std::string(error.kindName()) + ": " + error.message().toStdString();
    }
    return "done";
}

// The console API on a loopback TLS origin under the service's name at the console base, reached
// through the client's host mapping and trusted through the origin's CA. When a test ends, no log
// line may hold the token or the device secret.
class HttpBlackBoxBackendTest : public ::testing::Test {
protected:
    // The origin is a member and already listens here, so its port is known. The setting is shared
    // by the whole process, which is why the end of the test has to clear it.
    void SetUp() override { ServiceOrigin::setCurrent({kHost, origin.port()}); }
    void TearDown() override {
        ServiceOrigin::setCurrent({});
        for (const auto& record : log.records()) {
            // The error is kept apart from the message in a record, so both have to be searched.
            const QString text = record.message + (record.error ? record.error->toString() : QString());
            for (const std::string& secret : {kToken, kIssuedToken, kSecret}) {
                EXPECT_FALSE(text.contains(QString::fromStdString(secret))) << text.toStdString();
            }
        }
    }

    // The lambdas hold a pointer to the fixture, so a backend must not outlive the test that made
    // it. The base is read from the service origin at this moment, and a later change does not
    // reach a backend already built.
    HttpBlackBoxBackend backend() {
        HttpClientFactory clients = [this]() {
            ++clientsMade;
            return std::make_unique<HttpClient>(
                HttpClientOptions{.resolve = {QStringLiteral("%1:%2:127.0.0.1").arg(kHost).arg(origin.port())},
                                  .extraCaPem = origin.caPem(),
                                  .clock = &clock,
                                  .scheduler = &clock});
        };
        BlackBoxDeviceIdentitySource source = [this]() -> QCoro::Task<Json> {
            // Counted before the failure below, so that a failing source counts as asked too.
            ++identityAsked;
            if (identityFailure) {
                // Thrown inside the coroutine, so the failure reaches the backend where it awaits
                // the identity.
                throw StateError(*identityFailure);
            }
            // A copy: QCoro moves from a non-const lvalue given to co_return.
            co_return Json(identity);
        };
        return HttpBlackBoxBackend(HttpBlackBoxBackend::defaultBase(), std::move(source), std::move(clients), clock);
    }

    // One call of the backend, described by how it ended.
    using Call = std::function<std::string(HttpBlackBoxBackend&)>;
    static Call activate() {
        return [](HttpBlackBoxBackend& api) {
            const auto call = test::startTask(api.activate(QString::fromStdString(kBuild), QStringLiteral("1234")));
            // This waits for the call to end, so the result may be read below, but only after
            // "done": a failed call has no grant to read.
            const std::string outcome = outcomeOf(call);
            return outcome == "done" ? "grant for " + call.result().build().toStdString() : outcome;
        };
    }
    static Call revoke() {
        return [](HttpBlackBoxBackend& api) { return outcomeOf(test::startTask(api.revoke(grantValue()))); };
    }
    static Call page(std::optional<QString> cursor = std::nullopt,
                     std::optional<BlackBoxReportKind> kind = std::nullopt) {
        // Both arguments are captured by value, because the call is kept in a table and runs after
        // this function has returned.
        return [cursor, kind](HttpBlackBoxBackend& api) {
            const auto call = test::startTask(api.filteredPage(grantValue(), cursor, kind));
            const std::string outcome = outcomeOf(call);
            if (outcome != "done") {
                return outcome;
            }
            const BlackBoxReportPage read = call.result();
            return std::to_string(read.reports.size()) + " reports, next " +
                   read.nextCursor.value_or(QStringLiteral("none")).toStdString();
        };
    }
    static Call detail(std::string id = kReportId) {
        return [id](HttpBlackBoxBackend& api) {
            const auto call = test::startTask(api.detail(grantValue(), QString::fromStdString(id)));
            const std::string outcome = outcomeOf(call);
            return outcome == "done" ? std::to_string(call.result().sections.size()) + " sections" : outcome;
        };
    }

    // One row of a table: the reply scripted for a path, the call made and how it must end.
    struct Exchange {
        const char* name;
        std::string path;
        ScriptedReply reply;
        Call call;
        std::string expected;
    };
    void expectOutcomes(std::span<const Exchange> rows) {
        // One backend serves all rows, so a refusal, a lost grant among them, must not spoil the
        // calls that follow.
        auto api = backend();
        for (const auto& row : rows) {
            // Rows often share a path, so each one sets its own reply right before its call.
            origin.script(kBase + row.path, row.reply);
            EXPECT_EQ(row.call(api), row.expected) << row.name;
        }
    }

    // Declared before the clock and the origin, it is built first and destroyed last, and so is in
    // place while they start and stop.
    test::LogCapture log;
    test::FakeClock clock;
    // The name has to equal kHost, because the client connects under that name and checks the
    // certificate against it.
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    // Tests may replace this between two calls on one backend: the source reads it afresh each
    // time it is asked.
    Json identity = {{"id", kDevice}, {"secret", kSecret}};
    std::optional<QString> identityFailure;
    int identityAsked = 0;
    int clientsMade = 0;
};

TEST_F(HttpBlackBoxBackendTest, BaseFollowsTheServiceOrigin) {
    EXPECT_EQ(HttpBlackBoxBackend::defaultBase(),
              QStringLiteral("https://api.quilvpn.example:%1/support/black-box/v1/").arg(origin.port()));
    // 443 is the default port of https, so it is left out of the address, while the port of the
    // test origin is written.
    ServiceOrigin::setCurrent({kHost, 443});
    EXPECT_EQ(HttpBlackBoxBackend::defaultBase(), QStringLiteral("https://api.quilvpn.example/support/black-box/v1/"));
}

// Six calls are made one after another and then compared, in the same order, with what the origin
// recorded.
TEST_F(HttpBlackBoxBackendTest, EachRequestAsTheOriginReceivedIt) {
    auto api = backend();
    origin.script(kBase + "activate", json(200, {{"token", kIssuedToken}, {"build", kBuild}}));
    origin.script(kBase + "revoke", json(200, Json::object()));
    // Scripted once for three requests. The query is no part of the scripted path, so the filtered
    // and paged calls get this reply too.
    origin.script(kBase + "reports", json(200, pageJson(0)));
    origin.script(kBase + "reports/f:0123456789ab", json(200, detailJson(Json::array(), "f:0123456789ab")));

    // The code starts with a zero and must arrive as the text "0427". Sent as a number it would
    // lose that digit.
    const BlackBoxSession issued = test::runTask(api.activate(QString::fromStdString(kBuild), QStringLiteral("0427")));
    EXPECT_EQ(issued, BlackBoxSession(QString::fromStdString(kIssuedToken), QString::fromStdString(kBuild)));
    test::runTask(api.revoke(grantValue()));
    test::runTask(api.filteredPage(grantValue(), std::nullopt, std::nullopt));
    // The cursor holds characters that mean something in a query. The space becomes +, so the real
    // plus has to become %2B, and the Cyrillic letter becomes its two UTF-8 bytes, %D0%AF. Left as
    // it is, & would end the value early.
    test::runTask(api.filteredPage(grantValue(), QStringLiteral("a b+c/=&Я"), BlackBoxReportKind::error));
    test::runTask(api.filteredPage(grantValue(), QStringLiteral("c2"), std::nullopt));
    test::runTask(api.detail(grantValue(), QStringLiteral("f:0123456789ab")));

    const std::string bearer = "Bearer " + kToken;
    const struct {
        std::string method;
        std::string path;
        std::string query;
        // Activation has no grant yet, so it sends neither the bearer token nor the build header.
        // Its build travels in the body instead.
        bool granted;
        // Bodies are compared as text, so the order of the keys counts. No value means that the
        // request has no body and no content type, while revoking still sends an empty object.
        std::optional<std::string> body;
    } expected[] = {
        {"POST", kBase + "activate", "", false,
         R"({"device":")" + kDevice + R"(","secret":")" + kSecret + R"(","pin":"0427","build":"1.4.0+88"})"},
        {"POST", kBase + "revoke", "", true, "{}"},
        {"GET", kBase + "reports", "include_server=1", true, std::nullopt},
        {"GET", kBase + "reports", "include_server=1&kind=error&cursor=a+b%2Bc%2F%3D%26%D0%AF", true, std::nullopt},
        {"GET", kBase + "reports", "include_server=1&cursor=c2", true, std::nullopt},
        {"GET", kBase + "reports/f:0123456789ab", "", true, std::nullopt},
    };
    const auto received = origin.requests();
    // The loop below runs over the received requests and indexes the expected ones, so with
    // unequal counts it could read past the end of the table.
    ASSERT_EQ(received.size(), std::size(expected));
    for (std::size_t i = 0; i < received.size(); ++i) {
        const auto& request = received[i];
        const auto& want = expected[i];
        SCOPED_TRACE(want.path + "?" + want.query);
        EXPECT_EQ(request.method, want.method);
        EXPECT_EQ(request.path, want.path);
        EXPECT_EQ(request.query, want.query);
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("Cache-Control"), "no-store");
        EXPECT_EQ(request.header("User-Agent"), std::nullopt) << "no user agent of its own";
        EXPECT_EQ(request.header("Authorization"), want.granted ? std::optional(bearer) : std::nullopt);
        EXPECT_EQ(request.header("X-Quil-Build"), want.granted ? std::optional(kBuild) : std::nullopt);
        EXPECT_EQ(request.header("Content-Type"),
                  want.body ? std::optional<std::string>("application/json; charset=utf-8") : std::nullopt);
        EXPECT_EQ(request.body, want.body.value_or(""));
    }
    EXPECT_EQ(clientsMade, 6) << "a client of its own for every exchange";
    EXPECT_EQ(clock.pendingTimers(), 0u) << "every exchange's limit goes with it";
    // The logged path is relative to the base, and the check below shows that the query is left
    // out.
    EXPECT_TRUE(log.contains(QStringLiteral("GET reports/f:0123456789ab")));
    EXPECT_FALSE(log.contains(QStringLiteral("cursor"))) << "requests are logged by method and path only";
}

TEST_F(HttpBlackBoxBackendTest, ListRepliesAndTheirRules) {
    Json noNote = pageJson(1);
    // Each of these three breaks one field that a report can do without. They are read at the end
    // of the test, where the report must survive.
    noNote["reports"][0]["reporter"].erase("note");
    Json upperReporter = pageJson(1);
    upperReporter["reports"][0]["reporter"]["id"] = "0123456789ABCDEF0123456789ABCDEF";
    Json otherKind = pageJson(1);
    otherKind["reports"][0]["kind"] = "crash";
    const std::string invalidPage = "FormatException: Invalid report page";
    // A next cursor equal to the one sent would make a reader ask for the same page for ever, so
    // it is refused. 100 reports and 524288 bytes are the largest that pass, and one more of
    // either is refused. A single broken report refuses its whole page, even when the others are
    // good.
    const Exchange cases[] = {
        {"next cursor equal to the one sent", "reports", json(200, pageJson(1, "c1")), page(QStringLiteral("c1")),
         invalidPage},
        {"empty next cursor", "reports", json(200, pageJson(1, "")), page(), invalidPage},
        {"null next cursor ends the list", "reports", json(200, pageJson(1)), page(QStringLiteral("c1")),
         "1 reports, next none"},
        {"a new next cursor", "reports", json(200, pageJson(1, "c2")), page(QStringLiteral("c1")),
         "1 reports, next c2"},
        {"100 reports", "reports", json(200, pageJson(100, "c2")), page(), "100 reports, next c2"},
        {"101 reports", "reports", json(200, pageJson(101, "c2")), page(), invalidPage},
        {"one report broken", "reports", json(200, [] {
             Json broken = pageJson(3);
             broken["reports"][2]["title"] = 7;
             return broken;
         }()),
         page(), "FormatException: Invalid report"},
        {"JSON with a charset", "reports", typed(json(200, pageJson(2)), "application/json; charset=utf-8"), page(),
         "2 reports, next none"},
        {"JSON typed as plain text", "reports", typed(json(200, pageJson(2)), "text/plain"), page(),
         "FormatException: Invalid response"},
        {"a JSON list", "reports", json(200, Json::array()), page(), "FormatException: Invalid response"},
        {"a reply of 524288 bytes", "reports", ofSize(pageJson(1), 524'288), page(), "1 reports, next none"},
        {"a reply of 524289 bytes", "reports", ofSize(pageJson(1), 524'289), page(),
         "FormatException: Oversized response"},
    };
    expectOutcomes(cases);

    // Reporters and kinds that do not fit are read, not refused.
    auto api = backend();
    // The return type is a plain auto, so the report is copied out before the temporary page is
    // destroyed. A reference into that page would dangle.
    const auto read = [&](const Json& reply) {
        origin.script(kBase + "reports", json(200, reply));
        return test::runTask(api.filteredPage(grantValue(), std::nullopt, std::nullopt)).reports.at(0);
    };
    const BlackBoxReport withoutNote = read(noNote);
    // The name in the reply was valid, yet it is dropped as well: a reporter is taken whole or not
    // at all.
    EXPECT_TRUE(withoutNote.reporterId.isEmpty() && withoutNote.reporterName.isEmpty());
    const BlackBoxReport upper = read(upperReporter);
    EXPECT_TRUE(upper.reporterId.isEmpty() && upper.reporterName.isEmpty());
    EXPECT_EQ(read(otherKind).kind, BlackBoxReportKind::unknown);
    // The unchanged reply shows that a good reporter does come through, so the empty fields above
    // are due to the broken ones.
    EXPECT_EQ(read(pageJson(1)).reporterName, QStringLiteral("Анна"));
}

TEST_F(HttpBlackBoxBackendTest, StatusesAndTheirSentences) {
    // Declared as JSON but cut short. The body of a failed status is parsed as well, so this ends
    // as a format error and not as an unavailable service.
    ScriptedReply notJson = ScriptedReply::withStatus(500, "{\"error\": ");
    notJson.contentType = "application/json";
    // The sentence is followed by sixteen digits of the device id in upper case, a code short
    // enough to read out to the owner.
    const std::string coded = "BlackBoxException: " + kApproval + " Код устройства: 0123456789ABCDEF.";
    // The same status means different things by call. 401 and 403 refuse the code on activation,
    // but mean a lost grant elsewhere. 404 has its own sentence for a detail and counts as
    // unavailable for the list. The approval code is heeded on activation under 401 or 409,
    // provided the body is typed as JSON. It changes nothing under 429, whose sentence comes
    // first, nor under a 500 on the list. A successful revoke needs 200 with a JSON object: an
    // empty body or a 204 does not do.
    const Exchange cases[] = {
        {"401 on activate", "activate", json(401, {{"error", "invalid_pin"}}), activate(),
         "BlackBoxException: Неверный код или нет разрешения на доступ."},
        {"403 on activate without a body", "activate", ScriptedReply::withStatus(403), activate(),
         "BlackBoxException: Неверный код или нет разрешения на доступ."},
        {"401 on activate awaiting approval", "activate", json(401, {{"error", "approval_required"}}), activate(),
         coded},
        {"approval awaited under another status", "activate", json(409, {{"error", "approval_required"}}),
         activate(), coded},
        {"approval named in plain text", "activate",
         typed(json(403, {{"error", "approval_required"}}), "text/plain"), activate(),
         "BlackBoxException: Неверный код или нет разрешения на доступ."},
        {"429 on activate", "activate", json(429, {{"error", "approval_required"}}), activate(),
         "BlackBoxException: Слишком много попыток. Повторите позже."},
        {"a grant of another form", "activate", json(200, {{"token", "short"}, {"build", kBuild}}), activate(),
         "FormatException: Invalid Black Box grant"},
        {"401 on revoke", "revoke", json(401, Json::object()), revoke(), kRevoked},
        {"403 on a detail", "reports/" + kReportId, json(403, Json::object()), detail(), kRevoked},
        {"404 on a detail", "reports/" + kReportId, json(404, {{"error", "not_found"}}), detail(),
         "BlackBoxException: Подробная диагностика этого обращения не сохранена или уже удалена."},
        {"404 on the list", "reports", json(404, Json::object()), page(), kUnavailable},
        {"429 on the list", "reports", ScriptedReply::withStatus(429), page(),
         "BlackBoxException: Слишком много попыток. Повторите позже."},
        {"500", "reports", json(500, {{"error", "approval_required"}}), page(), kUnavailable},
        {"invalid JSON declared on a 500", "reports", notJson, page(), "FormatException: Invalid JSON"},
        {"a redirect", "reports", ScriptedReply::redirect(302, "https://elsewhere.example/"), page(), kUnavailable},
        {"204", "revoke", ScriptedReply::withStatus(204), revoke(), kUnavailable},
        {"revoke answered with an object", "revoke", json(200, {{"revoked", true}}), revoke(), "done"},
        {"revoke answered with nothing", "revoke", ScriptedReply::withStatus(200), revoke(),
         "FormatException: Invalid response"},
    };
    expectOutcomes(cases);
}

// For a granted call a 401 says enough by its status. Waiting for the rest of the body would only
// delay the news that access is gone.
TEST_F(HttpBlackBoxBackendTest, ALostGrantEndsTheExchangeAtItsHead) {
    auto api = backend();
    ScriptedReply stalled = json(401, {{"error", std::string(100'000, 'x')}});
    // The origin stops after 10 bytes of a body of more than 100000, so a client that reads to the
    // end would hang.
    stalled.stallAfter = 10;
    origin.script(kBase + "reports", stalled);
    const auto call = test::startTask(api.filteredPage(grantValue(), std::nullopt, std::nullopt));
    // The fake clock is not moved here, so the time limit cannot be what ends the call.
    ASSERT_TRUE(test::spinUntil([&]() { return call.isReady(); })) << "the body is never waited for";
    EXPECT_EQ(outcomeOf(call), kRevoked);
    // A call that ends early has to take its time limit with it, or the timer would fire later for
    // an exchange that is over.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

// The form of the id and the secret is checked on this side, and a failure of the source passes on
// under its own kind and text.
TEST_F(HttpBlackBoxBackendTest, DeviceIdentityIsCheckedBeforeAnythingIsSent) {
    const struct {
        const char* name;
        Json identity;
        std::optional<QString> failure;
        std::string expected;
    } cases[] = {
        {"id in upper case", {{"id", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"}, {"secret", kSecret}},
         std::nullopt, "FormatException: Invalid device identity"},
        {"id of 63 digits", {{"id", kDevice.substr(1)}, {"secret", kSecret}}, std::nullopt,
         "FormatException: Invalid device identity"},
        {"secret of 42 characters", {{"id", kDevice}, {"secret", kSecret.substr(1)}}, std::nullopt,
         "FormatException: Invalid device identity"},
        {"no secret", {{"id", kDevice}}, std::nullopt, "FormatException: Invalid device identity"},
        {"null", Json(), std::nullopt, "FormatException: Invalid device identity"},
        {"the source failing", Json(), QStringLiteral("no native side"), "StateError: no native side"},
    };
    auto api = backend();
    for (const auto& row : cases) {
        // The backend already exists. Its source looks at these two members when asked, so setting
        // them here is enough for the next call. Rows without a failure clear the one set before.
        identity = row.identity;
        identityFailure = row.failure;
        EXPECT_EQ(activate()(api), row.expected) << row.name;
    }
    // The source is asked on every activation. An identity kept from an earlier call would make
    // this count too low and the later rows wrong.
    EXPECT_EQ(identityAsked, static_cast<int>(std::size(cases)));
    EXPECT_TRUE(origin.requests().empty());
    // Not even a client is made, so the check comes before the exchange is prepared.
    EXPECT_EQ(clientsMade, 0);
}

// "Unknown" is what a report gets when its kind is not recognised. It is not a category the
// service could filter by, so asking for it is an error of the caller.
TEST_F(HttpBlackBoxBackendTest, ArgumentsRefusedBeforeAnyRequest) {
    auto api = backend();
    // A report's identifier becomes part of the request path, so its form is checked first: the
    // prefix is lower-case, and "f:" takes twelve digits, not thirteen. Text with slashes and dots
    // would otherwise lead from the reports to another path such as activate.
    const struct {
        const char* name;
        Call call;
        std::string expected;
    } cases[] = {
        {"the filter unknown", page(std::nullopt, BlackBoxReportKind::unknown),
         "ArgumentError: Invalid argument (kind): Unknown report category"},
        {"an upper-case prefix", detail("F:0123456789ab"), "FormatException: Invalid report identifier"},
        {"13 digits", detail("f:0123456789abc"), "FormatException: Invalid report identifier"},
        {"a path outside the reports", detail("e:../../../activate"), "FormatException: Invalid report identifier"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(row.call(api), row.expected) << row.name;
    }
    EXPECT_TRUE(origin.requests().empty());
}

TEST_F(HttpBlackBoxBackendTest, DetailRepliesAndTheirRules) {
    const std::string path = "reports/" + kReportId;
    Json keyed = Json::object();
    // One character over the longest key allowed. The key sits inside a section's data, so the
    // check has to look into the data and not just at the section.
    keyed[std::string(257, 'k')] = 1;
    Json thirtyThree = Json::array();
    for (int i = 0; i < 33; ++i) {
        // Every section gets an id of its own, s0 to s32, so that the number of sections is
        // refused and not a repeated id.
        thirtyThree.push_back(section("s" + std::to_string(i), Json::object()));
    }
    // The limits on structure are worked out over the whole reply. A list counts as a value beside
    // its items, so 8191 zeros make 8192 values and two such sections make 16384, which still
    // passes. One more zero gives 16385 and is refused. Lists may lie 20 deep but not 21. A detail
    // reply may have 262144 bytes, half of what a page of the list may have. An empty section id
    // is refused with the same words as a repeated one.
    const Exchange cases[] = {
        {"two sections", path, json(200, detailJson({section("a", Json::object()), section("b", Json::array())})),
         detail(), "2 sections"},
        {"another report's id", path, json(200, detailJson(Json::array(), "e:" + std::string(32, '0'))), detail(),
         "FormatException: Invalid report details"},
        {"33 sections", path, json(200, detailJson(thirtyThree)), detail(), "FormatException: Invalid report details"},
        {"two sections with one id", path, json(200, detailJson({section("a", Json::object()), section("a", Json::object())})),
         detail(), "FormatException: Duplicate diagnostic section"},
        {"an empty section id", path, json(200, detailJson({section("", Json::object())})), detail(),
         "FormatException: Duplicate diagnostic section"},
        {"data that is a text", path, json(200, detailJson({section("a", "text")})), detail(),
         "FormatException: Invalid diagnostic section"},
        {"a key of 257 characters", path, json(200, detailJson({section("a", keyed)})), detail(),
         "FormatException: Invalid diagnostic value"},
        {"depth 20", path, json(200, detailJson({section("a", nestedLists(20))})), detail(), "1 sections"},
        {"depth 21", path, json(200, detailJson({section("a", nestedLists(21))})), detail(),
         "FormatException: Oversized diagnostic structure"},
        {"16384 values over two sections", path,
         json(200, detailJson({section("a", zeros(8191)), section("b", zeros(8191))})), detail(), "2 sections"},
        {"16385 values over two sections", path,
         json(200, detailJson({section("a", zeros(8191)), section("b", zeros(8192))})), detail(),
         "FormatException: Oversized diagnostic structure"},
        {"a reply of 262144 bytes", path, ofSize(detailJson(Json::array()), 262'144), detail(), "0 sections"},
        {"lists nested 100000 deep under a key no rule reads", path, deepUnderIgnoredKey(detailJson(Json::array())),
         detail(), "FormatException: Invalid JSON"},
        {"a reply of 262145 bytes", path, ofSize(detailJson(Json::array()), 262'145), detail(),
         "FormatException: Oversized response"},
    };
    expectOutcomes(cases);
}

// The limit covers the whole exchange: it has to end the call both when no head comes and when the
// head came but the body stops partway.
TEST_F(HttpBlackBoxBackendTest, AnOriginSilentForTwentySecondsTimesOut) {
    ScriptedReply heldHead = json(200, pageJson(1));
    heldHead.holdHead = true;
    ScriptedReply stalledBody = json(200, pageJson(5));
    stalledBody.stallAfter = 20;
    const struct {
        const char* name;
        ScriptedReply reply;
    } cases[] = {{"no head", heldHead}, {"a body that stops", stalledBody}};
    auto api = backend();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string path = kBase + "reports";
        origin.script(path, row.reply);
        // The origin counts over the whole test, so each row compares with the count before its
        // own call.
        const int before = origin.hits(path);
        const auto call = test::startTask(api.filteredPage(grantValue(), std::nullopt, std::nullopt));
        // Time is moved only after the request has reached the origin. The call is then truly
        // waiting for the reply and not still connecting.
        ASSERT_TRUE(test::spinUntil([&]() { return origin.hits(path) == before + 1; }));
        // 19.999 seconds have passed for this exchange after this step, one millisecond short of
        // the limit.
        clock.advance(20s - 1ms);
        // Work that is already due gets its turn here. Without it, a limit that fired too early
        // might not show in the next check.
        test::FakeClock::drain();
        EXPECT_FALSE(call.isReady());
        // This completes exactly 20 seconds, so the limit has to act at that moment and not after
        // it.
        clock.advance(1ms);
        EXPECT_EQ(outcomeOf(call), "TimeoutException: Black Box exchange timed out after 20 s");
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
}

}  // namespace
}  // namespace quil
