/*
 * Runs the access API client against a local TLS server, checking what it sends, how it reads
 * replies and how it words failures. A test scripts a reply for a path, starts a call and waits
 * for its future, and outcomeOf reduces the ending to a comparable value. Replies of the wrong
 * shape must raise FormatException, while refusals and transport troubles must raise
 * AccessException with a sentence for the user. Time comes from a fake clock, so limits are tested
 * by moving it and not by waiting. The fixture also checks after each test that neither the grant
 * nor the user id was logged.
 */
#include "app/quil/data/http_access_backend.h"

#include "app/quil/data/service_origin.h"
#include "app/quil/domain/access_exception.h"
#include "app/utils/bounded_json.h"
#include "tests/support/access_api_fixture.h"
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

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::ScriptedReply;
using test::TestOrigin;

const QString kHost = QStringLiteral("api.quilvpn.example");
const std::string kUser = "0123456789abcdef0123456789abcdef";
// The user id, a dot, and then the part that TearDown searches the logs for. It is built from
// kUser during initialisation and so has to stay below it.
const std::string kGrant = kUser + ".42.GrantTailGrantTailGrantTailGrantTailGrant_-";
const std::string kInvitationId = "fedcba9876543210fedcba9876543210";
// The link repeats the invitation's id before the dot, as the replies in these tests do in their
// separate id field.
const std::string kInvitationLink =
    "quilvpn://activate#" + kInvitationId + ".AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
// Expected when no usable answer was obtained: a timeout, a cancelled call, a wrong content type,
// or a body that is too large or cannot be parsed.
const QString kGeneral = QStringLiteral("Не удалось связаться с сервером. Попробуйте ещё раз.");
// Expected when an error answer was read but its status and error code have no sentence of their
// own.
const QString kUnavailable = QStringLiteral("Сервер пока недоступен. Сохранённый доступ остаётся действующим.");
const QString kThrottled = QStringLiteral("Слишком много попыток. Подождите немного.");
const QString kInvitationGone =
    QStringLiteral("Приглашение уже использовано или больше не действует. Попросите новую ссылку.");
// Path prefix for scripting replies. It has to agree with the path in defaultBase(), or the
// scripted replies would not be the ones requested.
const std::string kBase = "/api/access/v1/";

AccessSession session() {
    return AccessSession(QString::fromStdString(kUser), QString::fromStdString(kGrant), false, false);
}

// The access API's JSON replies.
constexpr auto json = test::accessJson;
constexpr auto errorReply = test::accessError;

// How a call ended: its sentence, flag and delay, or "done".
struct Outcome {
    QString sentence;
    // The defaults let a row give only the sentence and thereby also require that there is no
    // rejection and no delay.
    AccessRejection rejection = AccessRejection::none;
    std::optional<Duration> retryAfter;

    // Compares all three fields, so a delay or rejection that should not be there fails a row even
    // when the sentence is right.
    friend bool operator==(const Outcome&, const Outcome&) = default;
    // Lets the test framework print a readable outcome when a comparison fails.
    friend std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
        out << outcome.sentence.toStdString() << " / " << static_cast<int>(outcome.rejection);
        if (outcome.retryAfter) {
            out << " / " << outcome.retryAfter->count() << " ms";
        }
        return out;
    }
};

// Drops the value of a successful call and keeps only how it ended. Exceptions other than
// AccessException pass through, so a format error cannot be taken for a refusal.
template <typename T>
Outcome outcomeOf(const SharedFuture<T>& future) {
    try {
        test::waitReady(future);
    } catch (const AccessException& error) {
        return {error.message(), error.rejection(), error.retryAfter()};
    }
    return {QStringLiteral("done")};
}

// The access API on a loopback TLS origin under the service's name, reached through the
// client's host mapping and trusted through the origin's CA. Every log line of a test is
// checked for the grant and the user id when it ends.
class HttpAccessBackendTest : public ::testing::Test {
protected:
    // The origin member already has its port here, since members are constructed before SetUp
    // runs. The port has to be published before backend() asks for the default base.
    void SetUp() override { ServiceOrigin::setCurrent({kHost, origin.port()}); }
    // Restores the default origin first, as the setting is shared across the process and the port
    // stops being valid with this fixture.
    void TearDown() override {
        ServiceOrigin::setCurrent({});
        for (const auto& record : log.records()) {
            // Error objects attached to a record are searched too, because a secret may be carried
            // in an exception's text.
            const QString text = record.message + (record.error ? record.error->toString() : QString());
            // kUser is 32 characters and a dot follows, so position 33 begins the rest of the
            // grant. It is looked for separately, which also catches a log line that shows the
            // grant without its user part.
            EXPECT_FALSE(text.contains(QString::fromStdString(kGrant.substr(33)))) << text.toStdString();
            EXPECT_FALSE(text.contains(QString::fromStdString(kUser))) << text.toStdString();
        }
    }

    HttpAccessBackend backend() {
        const HttpClientFactory clients(
            HttpClientOptions{.resolve = {QStringLiteral("%1:%2:127.0.0.1").arg(kHost).arg(origin.port())},
                              .extraCaPem = origin.caPem(),
                              .clock = &clock,
                              .scheduler = &clock});
        // defaultBase() reads the current service origin, so this must be called after SetUp has
        // set it.
        return HttpAccessBackend(HttpAccessBackend::defaultBase(), clients, clock);
    }

    // Runs one call of the backend, for tables whose rows differ only in the call made.
    using Call = std::function<Outcome(HttpAccessBackend&)>;
    // Hides the result type T, so calls that return different things fit into one table. T must be
    // written out, because it cannot be deduced from a lambda passed where a std::function is
    // expected.
    template <typename T>
    static Call callOf(std::function<QCoro::Task<T>(HttpAccessBackend&)> start) {
        return [start](HttpAccessBackend& api) { return outcomeOf(test::startTask(start(api))); };
    }
    static Call activate() {
        return callOf<AccessSession>([](HttpAccessBackend& api) { return api.activate(Json::object()); });
    }
    static Call status() {
        return callOf<AccessStatus>([](HttpAccessBackend& api) { return api.status(session(), Json::object()); });
    }
    static Call profile() {
        // The second argument is a default-constructed cancellation token. The cancellation tests
        // make their own calls so that they can pass a real one.
        return callOf<QString>([](HttpAccessBackend& api) { return api.profile(session(), {}); });
    }
    static Call telegram() {
        return callOf<TelegramProxyLink>([](HttpAccessBackend& api) { return api.telegramProxy(session()); });
    }
    static Call observations() {
        return callOf<std::set<QString>>(
            [](HttpAccessBackend& api) { return api.uploadTransportObservations(session(), Json::array()); });
    }

    // One row of a table: the reply scripted for a path, the call made and how it must end.
    struct Exchange {
        const char* name;
        // Relative to kBase. It must be the path the row's call requests, or the scripted reply is
        // not the one served.
        std::string path;
        ScriptedReply reply;
        Call call;
        Outcome expected;
    };
    // Runs all rows on one backend, so it also shows that a failed call leaves the backend usable
    // for the next. Each reply is scripted just before its call.
    void expectOutcomes(HttpAccessBackend& api, std::span<const Exchange> rows) {
        for (const auto& row : rows) {
            origin.script(kBase + row.path, row.reply);
            EXPECT_EQ(row.call(api), row.expected) << row.name;
        }
    }

    // Declared first, so it is constructed before the clock and the server and destroyed after
    // them.
    test::LogCapture log;
    test::FakeClock clock;
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
};

TEST_F(HttpAccessBackendTest, BaseFollowsTheServiceOrigin) {
    EXPECT_EQ(HttpAccessBackend::defaultBase(),
              QStringLiteral("https://api.quilvpn.example:%1/api/access/v1/").arg(origin.port()));
    // 443 is the default port of https and must not appear in the address, whereas the local
    // server's port above must.
    ServiceOrigin::setCurrent({kHost, 443});
    EXPECT_EQ(HttpAccessBackend::defaultBase(), QStringLiteral("https://api.quilvpn.example/api/access/v1/"));
}

TEST_F(HttpAccessBackendTest, HeadersAndBodiesAsSent) {
    auto api = backend();
    // The name is not ASCII, so comparing the body with dump() also shows that it travels as UTF-8
    // and is not escaped.
    const Json claim = {{"token", "t"}, {"name", "Анна"}, {"claim_id", "c"}, {"claim_secret", "s"}, {"device", {}}};
    // Activation answers with a full session record, so an encoded session serves as the reply.
    origin.script(kBase + "activate", json(200, session().encode()));
    test::waitReady(test::startTask(api.activate(claim)));
    origin.script(kBase + "profile", ScriptedReply::ok("vless://x"));
    test::waitReady(test::startTask(api.profile(session(), {})));
    origin.script(kBase + "invitation", json(200, {{"id", kInvitationId}, {"url", kInvitationLink}, {"state", "pending"}}));
    test::waitReady(test::startTask(api.currentInvitation(session())));

    const auto sent = origin.requests();
    // Must be fatal, since the lines below index into the list. Each call was awaited before the
    // next, so the requests stand in the order made.
    ASSERT_EQ(sent.size(), 3u);
    const auto& activation = sent[0];
    EXPECT_EQ(activation.method, "POST");
    EXPECT_EQ(activation.header("Accept"), "application/json");
    EXPECT_EQ(activation.header("Cache-Control"), "no-store");
    EXPECT_EQ(activation.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(activation.header("Authorization"), std::nullopt) << "activation carries no grant";
    EXPECT_EQ(activation.header("X-Quil-Capabilities"), std::nullopt);
    // No User-Agent header at all may be sent, not even a default one of the HTTP library.
    EXPECT_EQ(activation.header("User-Agent"), std::nullopt);
    EXPECT_EQ(activation.body, claim.dump()) << "the claim as UTF-8 JSON, keys in order";

    const auto& fetch = sent[1];
    EXPECT_EQ(fetch.method, "GET");
    EXPECT_EQ(fetch.header("Accept"), "text/plain");
    EXPECT_EQ(fetch.header("Authorization"), "Bearer " + kGrant);
    // Among these three calls only the profile lists capabilities. The value is compared whole, so
    // adding or reordering one requires a change here.
    EXPECT_EQ(fetch.header("X-Quil-Capabilities"),
              "quil-mode-description-v1,quil-velmor-transports-v1,quil-ss2022-mode-id-v1,quil-external-catalog-v2,"
              "quil-picker-presentation-v1");
    EXPECT_EQ(fetch.header("Content-Type"), std::nullopt);
    EXPECT_EQ(fetch.body, "");

    const auto& invitation = sent[2];
    EXPECT_EQ(invitation.method, "GET");
    EXPECT_EQ(invitation.header("Accept"), "application/json");
    EXPECT_EQ(invitation.header("Authorization"), "Bearer " + kGrant);
    EXPECT_EQ(invitation.header("X-Quil-Capabilities"), std::nullopt);
}

TEST_F(HttpAccessBackendTest, EndpointsAndTheirReplies) {
    auto api = backend();
    origin.script(kBase + "seen", json(200, {{"user_id", kUser}, {"ready", true}}));
    // The reply leaves out merid, which is read as false. Its user_id has to equal the session's
    // for the status to be accepted.
    const AccessStatus status = test::waitReady(test::startTask(api.status(session(), {{"platform", "macos"}})));
    EXPECT_EQ(status, (AccessStatus{.ready = true, .merid = false}));
    // The caller passes only the device description, and the client wraps it in a device member.
    EXPECT_EQ(origin.requests().back().body, R"({"device":{"platform":"macos"}})");

    const Json invitation = {{"id", kInvitationId}, {"url", kInvitationLink}, {"state", "pending"}};
    origin.script(kBase + "invitation/replace", json(200, invitation));
    const auto replaced = test::waitReady(test::startTask(api.replaceInvitation(session(), QString::fromStdString(kInvitationId))));
    EXPECT_EQ(replaced.url().toStdString(), kInvitationLink);
    // The id of the invitation goes out as request_id, not as id.
    EXPECT_EQ(origin.requests().back().body, R"({"request_id":")" + kInvitationId + R"("})");

    // The server confirms "a" twice, and the result is a set, so the repeat vanishes.
    origin.script(kBase + "transport/observations", json(200, {{"ids", {"a", "b", "a"}}}));
    const Json events = Json::array({{{"id", "a"}}, {{"id", "b"}}});
    const auto acknowledged = test::waitReady(test::startTask(api.uploadTransportObservations(session(), events)));
    EXPECT_EQ(acknowledged, (std::set<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    // The array given by the caller is sent under events, in its order.
    EXPECT_EQ(origin.requests().back().body, R"({"events":[{"id":"a"},{"id":"b"}]})");

    const std::string secret = "ee01e490582b3cdcd0ff3d18121e4b1067571ad22a7f21a0c87d95f1897da76b3fbb83a8";
    // Both links share this query, so they agree with each other, and its server and port agree
    // with the endpoint field.
    const std::string query = "?server=api.quilvpn.example&port=9448&secret=" + secret;
    origin.script(kBase + "telegram-proxy/share", json(200, {{"schema", 1},
                                                             {"endpoint", "api.quilvpn.example:9448"},
                                                             {"revision", 1},
                                                             {"tg_url", "tg://proxy" + query},
                                                             {"https_url", "https://t.me/proxy" + query}}));
    const auto link = test::waitReady(test::startTask(api.telegramProxy(session())));
    EXPECT_EQ(link.tgUrl().toStdString(), "tg://proxy" + query);
    EXPECT_EQ(origin.requests().back().method, "POST");
    // A call without arguments still posts an empty JSON object and not an empty body.
    EXPECT_EQ(origin.requests().back().body, "{}");
}

// These replies arrive as proper JSON with status 200, so transport and parsing succeed and only
// their content is at fault.
TEST_F(HttpAccessBackendTest, RepliesOfTheWrongShapeAreFormatErrors) {
    auto api = backend();
    // Takes futures of any type. The fallback text makes a call that succeeds show up as a
    // mismatch, and an AccessException escapes and fails the test.
    const auto formatError = [](auto future) {
        try {
            test::waitReady(future);
        } catch (const FormatException& error) {
            return error.message().toStdString();
        }
        return std::string("no format error");
    };
    const std::string wrongIdentity = "Wrong access identity";
    // The last three rows have the right user, yet give the same message as a wrong one. merid may
    // be absent but not null, and ready must be present and a real boolean, so the text "true"
    // does not count.
    const struct {
        const char* name;
        Json reply;
    } statuses[] = {
        {"another user", {{"user_id", "fedcba9876543210fedcba9876543210"}, {"ready", true}}},
        {"merid null", {{"user_id", kUser}, {"ready", true}, {"merid", nullptr}}},
        {"ready missing", {{"user_id", kUser}, {"merid", true}}},
        {"ready as text", {{"user_id", kUser}, {"ready", "true"}}},
    };
    for (const auto& c : statuses) {
        origin.script(kBase + "seen", json(200, c.reply));
        EXPECT_EQ(formatError(test::startTask(api.status(session(), Json::object()))), wrongIdentity) << c.name;
    }
    // A single id that is not a string spoils the whole acknowledgement; the valid "a" is not
    // kept.
    origin.script(kBase + "transport/observations", json(200, {{"ids", {"a", 1}}}));
    EXPECT_EQ(formatError(test::startTask(api.uploadTransportObservations(session(), Json::array()))),
              "Invalid transport observation acknowledgement");
    origin.script(kBase + "transport/observations", json(200, {{"ids", "a"}}));
    EXPECT_EQ(formatError(test::startTask(api.uploadTransportObservations(session(), Json::array()))),
              "Invalid transport observation acknowledgement");
    // A user id and a grant alone are not enough. The record that session().encode() produces is
    // accepted in the header test.
    origin.script(kBase + "activate", json(200, {{"user_id", kUser}, {"grant", kGrant}}));
    EXPECT_EQ(formatError(test::startTask(api.activate(Json::object()))), "Invalid activation record");
    // Only the state differs from the accepted replies above: "pending" is a current invitation,
    // "used" is not.
    origin.script(kBase + "invitation", json(200, {{"id", kInvitationId}, {"url", kInvitationLink}, {"state", "used"}}));
    EXPECT_EQ(formatError(test::startTask(api.currentInvitation(session()))), "Invalid current invitation");
}

TEST_F(HttpAccessBackendTest, ErrorAnswers) {
    auto api = backend();
    // Holds the right status and code, but is not labelled as JSON, so the code must not be acted
    // on.
    ScriptedReply revokedAsText = ScriptedReply::withStatus(403, R"({"error":"access_revoked"})");
    ScriptedReply brokenJson = ScriptedReply::withStatus(500, R"({"error":)");
    // Labelled as JSON, so the body is parsed and the failure comes from its cut-off text.
    brokenJson.contentType = "application/json";
    // std::nullopt leaves the Retry-After header out, which is a different case from a header with
    // an unusable value.
    const auto throttled = [](std::optional<std::string> retryAfter, std::string error = "too_many_requests") {
        ScriptedReply reply = errorReply(429, error);
        if (retryAfter) {
            reply.headers.emplace_back("Retry-After", *retryAfter);
        }
        return reply;
    };
    const Outcome unavailable{kUnavailable};
    const Outcome tooMany{kThrottled};
    // A usable delay reaches the caller only for an upload refused with too_many_requests. 0 is
    // raised to 1 second, " 7 " is trimmed to 7, and 60 is the largest taken. 61 and -1 give no
    // delay at all. A missing header or a date falls back to 5 seconds.
    const auto waitFor = [&](Duration delay) { return Outcome{kThrottled, AccessRejection::none, delay}; };
    // A specific sentence needs a known pair of status and code. access_revoked counts with 403
    // but not with 401, and invitation_expired with 410 but not with 400. Several pairs may lead
    // to one outcome, such as provisioning_pending with 409 or 503. This matters most for
    // revocation, where a reply that does not fit exactly must not be reported as the loss of
    // access. A redirect is treated as an unavailable server and is not followed.
    const Exchange cases[] = {
        {"revoked", "seen", errorReply(403, "access_revoked"), status(),
         {QStringLiteral("Доступ отключён администратором."), AccessRejection::revoked}},
        {"revoked sent as plain text", "seen", revokedAsText, status(), unavailable},
        {"revoked with another status", "seen", errorReply(401, "access_revoked"), status(), unavailable},
        {"invitation expired", "activate", errorReply(410, "invitation_expired"), activate(),
         {kInvitationGone, AccessRejection::invitationInvalid}},
        {"invitation used", "activate", errorReply(404, "invitation_used"), activate(),
         {kInvitationGone, AccessRejection::invitationInvalid}},
        {"invitation never issued", "activate", errorReply(404, "invalid_invitation"), activate(),
         {kInvitationGone, AccessRejection::invitationInvalid}},
        {"invitation expired with 400", "activate", errorReply(400, "invitation_expired"), activate(), unavailable},
        {"provisioning with 409", "profile", errorReply(409, "provisioning_pending"), profile(),
         {QStringLiteral("Доступ готовится. Это займёт немного времени.")}},
        {"provisioning with 503", "profile", errorReply(503, "provisioning_pending"), profile(),
         {QStringLiteral("Доступ готовится. Это займёт немного времени.")}},
        {"proxy unavailable", "telegram-proxy/share", errorReply(503, "telegram_proxy_unavailable"), telegram(),
         {QStringLiteral("Прокси временно недоступен. Попробуйте позже.")}},
        {"name refused", "activate", errorReply(400, "invalid_name"), activate(),
         {QStringLiteral("Проверьте имя и повторите попытку."), AccessRejection::nameInvalid}},
        {"name refused with 422", "activate", errorReply(422, "invalid_name"), activate(), unavailable},
        {"redirect", "seen", ScriptedReply::redirect(302, "https://api.quilvpn.example/elsewhere"), status(),
         unavailable},
        {"server error without a body", "profile", ScriptedReply::withStatus(500), profile(), unavailable},
        {"broken JSON in an error answer", "seen", brokenJson, status(), {kGeneral}},
        {"throttled activation", "activate", throttled("3"), activate(), tooMany},
        {"throttled upload after 0 s", "transport/observations", throttled("0"), observations(), waitFor(1s)},
        {"throttled upload after 7 s", "transport/observations", throttled(" 7 "), observations(), waitFor(7s)},
        {"throttled upload after 60 s", "transport/observations", throttled("60"), observations(), waitFor(60s)},
        {"throttled upload after 61 s", "transport/observations", throttled("61"), observations(), tooMany},
        {"throttled upload after -1 s", "transport/observations", throttled("-1"), observations(), tooMany},
        {"throttled upload without a delay", "transport/observations", throttled(std::nullopt), observations(),
         waitFor(5s)},
        {"throttled upload with a date", "transport/observations", throttled("Wed, 21 Oct 2015 07:28:00 GMT"),
         observations(), waitFor(5s)},
        {"throttled upload for another reason", "transport/observations", throttled("3", "busy"), observations(),
         tooMany},
        {"throttled status with the upload's error", "seen", throttled("3"), status(), tooMany},
    };
    expectOutcomes(api, cases);
}

TEST_F(HttpAccessBackendTest, ReplySizesAndTypes) {
    auto api = backend();
    // Builds an error body of exactly the given size: the head, the filler, and two bytes for the
    // closing quote and brace. With a head of 40 bytes and a target of 100, the filler is 58.
    const auto padded = [](std::size_t bytes) {
        const std::string head = R"({"error":"provisioning_pending","pad":")";
        return head + std::string(bytes - head.size() - 2, 'x') + R"("})";
    };
    ScriptedReply largeError = ScriptedReply::withStatus(503, padded(16'385));
    largeError.contentType = "application/json";
    // Exactly at the limit of 16 KiB, so its code is still read. largeError says the same in one
    // byte more and gives only the general sentence.
    ScriptedReply fullError = ScriptedReply::withStatus(503, padded(16'384));
    fullError.contentType = "application/json";
    // 6291456 bytes is 6 MiB, the largest profile accepted. The next reply is one byte larger.
    ScriptedReply largestProfile = ScriptedReply::ok(std::string(6'291'456, 'v'));
    ScriptedReply tooLargeProfile = ScriptedReply::ok(std::string(6'291'457, 'v'));
    ScriptedReply profileAsJson = json(200, {{"modes", Json::array()}});
    ScriptedReply statusWithCharset = json(200, {{"user_id", kUser}, {"ready", false}, {"merid", true}});
    // Media types ignore case and may carry parameters, so this must still count as JSON.
    statusWithCharset.contentType = "Application/JSON; charset=utf-8";
    ScriptedReply statusAsText = ScriptedReply::ok(R"({"user_id":")" + kUser + R"(","ready":true})");
    // The byte 0xff cannot occur in UTF-8, so the profile has to be refused and not passed on with
    // replaced characters.
    ScriptedReply malformedUtf8 = ScriptedReply::ok("vless://\xff");
    // `object` with lists nested under a key no rule reads, the whole reply `depth` deep.
    const auto nested = [](int status, Json object, int depth) {
        std::string text = object.dump();
        text.pop_back();
        text += R"(,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
        ScriptedReply reply = ScriptedReply::withStatus(status, text);
        reply.contentType = "application/json";
        return reply;
    };
    const Json statusObject = {{"user_id", kUser}, {"ready", true}};
    // Both values of ready are valid on their own, so only the repetition can be the reason for
    // refusing the reply.
    ScriptedReply repeatedKey = ScriptedReply::ok(R"({"user_id":")" + kUser + R"(","ready":true,"ready":false})");
    repeatedKey.contentType = "application/json";
    const Outcome done{QStringLiteral("done")};
    const Outcome general{kGeneral};
    // Limits are tested on both sides: the last accepted size or depth and then one more. The
    // revocation nested 8000 deep must give the general sentence, because a body that breaks the
    // depth limit is not searched for its error code, even when the status fits.
    const Exchange cases[] = {
        {"error answer of 16384 bytes", "seen", fullError, status(),
         {QStringLiteral("Доступ готовится. Это займёт немного времени.")}},
        {"error answer of 16385 bytes", "seen", largeError, status(), general},
        {"profile of 6291456 bytes", "profile", largestProfile, profile(), done},
        {"profile of 6291457 bytes", "profile", tooLargeProfile, profile(), general},
        {"profile typed as JSON", "profile", profileAsJson, profile(), general},
        {"profile in malformed UTF-8", "profile", malformedUtf8, profile(), general},
        {"JSON with parameters in its type", "seen", statusWithCharset, status(), done},
        {"JSON typed as plain text", "seen", statusAsText, status(), general},
        {"JSON array", "seen", json(200, Json::array({kUser})), status(), general},
        {"200 without a body", "seen", ScriptedReply::withStatus(200), status(), general},
        {"nested as deep as allowed", "seen", nested(200, statusObject, kMostServiceJsonDepth), status(), done},
        {"one level deeper", "seen", nested(200, statusObject, kMostServiceJsonDepth + 1), status(), general},
        {"a revocation nested 8000 deep", "seen", nested(403, {{"error", "access_revoked"}}, 8000), status(),
         general},
        {"a key given twice", "seen", repeatedKey, status(), general},
    };
    expectOutcomes(api, cases);
}

TEST_F(HttpAccessBackendTest, AProfileComesBackWhole) {
    auto api = backend();
    // Several lines and text outside ASCII, without a final newline, so trimming, splitting or a
    // wrong decoding would show.
    const std::string body = "vless://a\nvless://b\n# Москва";
    origin.script(kBase + "profile", ScriptedReply::ok(body));
    EXPECT_EQ(test::waitReady(test::startTask(api.profile(session(), {}))).toStdString(), body);
}

TEST_F(HttpAccessBackendTest, AReplyNeverSentIsCutAfterFifteenSeconds) {
    auto api = backend();
    ScriptedReply held = json(200, {{"user_id", kUser}, {"ready", true}});
    // The server takes the request but keeps back even the head of its reply, so only the client's
    // own limit can end the call.
    held.holdHead = true;
    origin.script(kBase + "seen", held);
    auto call = test::startTask(api.status(session(), Json::object()));
    // The request must have arrived before the clock moves, so that the call is known to be under
    // way when its time is counted.
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits(kBase + "seen") == 1; }));
    clock.advance(15s - 1ms);
    // Gives work that became due a chance to run, so a call that ended too early would be seen as
    // ready.
    test::FakeClock::drain();
    EXPECT_FALSE(call.isReady());
    // Completes the 15 seconds exactly, which fixes the limit to the millisecond.
    clock.advance(1ms);
    EXPECT_EQ(outcomeOf(call), Outcome{kGeneral});
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the call's limit goes with it";
}

TEST_F(HttpAccessBackendTest, CancellingAProfileCallEndsItAtOnce) {
    auto api = backend();
    ScriptedReply stalled = ScriptedReply::ok(std::string(100'000, 'v'));
    // The reply stops after 10 of its 100000 bytes, so the call cannot finish by itself.
    stalled.stallAfter = 10;
    origin.script(kBase + "profile", stalled);
    CancellationSource cancel;
    auto call = test::startTask(api.profile(session(), cancel.token()));
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits(kBase + "profile") == 1; }));
    cancel.cancel();
    // The 2 s limit real waiting. The fake clock stands still, so the 15 second limit cannot be
    // what ends the call.
    EXPECT_TRUE(test::spinUntil([&]() { return call.isReady(); }, 2s)) << "no time passes on the clock";
    EXPECT_EQ(outcomeOf(call), Outcome{kGeneral});
    // A cancelled call must also take its timer with it, as nothing else would remove it here.
    EXPECT_EQ(clock.pendingTimers(), 0u);

    // A token cancelled before the call starts gives the same outcome as one cancelled midway.
    CancellationSource before;
    before.cancel();
    EXPECT_EQ(outcomeOf(test::startTask(api.profile(session(), before.token()))), Outcome{kGeneral});
}

TEST_F(HttpAccessBackendTest, CallsOverlapEachOnItsOwnClient) {
    auto api = backend();
    ScriptedReply held = ScriptedReply::ok("vless://x");
    // Keeps the profile call waiting for as long as the test needs it to.
    held.holdHead = true;
    origin.script(kBase + "profile", held);
    origin.script(kBase + "transport/observations", json(200, {{"ids", {"a"}}}));
    CancellationSource cancel;
    auto fetch = test::startTask(api.profile(session(), cancel.token()));
    // Makes sure the first call has reached the server, so that the second one truly overlaps it.
    ASSERT_TRUE(test::spinUntil([&]() { return origin.hits(kBase + "profile") == 1; }));
    // Would not come back with "done" if calls had to queue behind the held one.
    EXPECT_EQ(observations()(api), Outcome{QStringLiteral("done")}) << "while the profile call waits";
    // The held reply never comes, so the call is ended by cancelling it and awaited before the
    // fixture goes away.
    cancel.cancel();
    EXPECT_EQ(outcomeOf(fetch), Outcome{kGeneral});
}

}  // namespace
}  // namespace quil
