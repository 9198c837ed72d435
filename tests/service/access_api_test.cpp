/*
 * Drives the access routes over HTTP against a live service fixture and checks both the replies
 * and what the store holds. A claim sent to activation yields a grant, and that grant is the
 * bearer credential for the other routes, so nearly all the tests activate first. Time comes from
 * the fixture's clock, which the tests advance by hand to cross provisioning, expiry and
 * throttling limits exactly. Each test gets a new fixture, but within a test the steps share one
 * store, so an invitation spent or a user revoked stays so for the later lines.
 */
#include "service/access_api.h"

#include "service/service_codec.h"
#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>

#include <regex>

namespace quil::service {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::claimFor;
using test::Json;

const std::string kActivate = "/api/access/v1/activate";
const std::string kSeen = "/api/access/v1/seen";
const std::string kInvitation = "/api/access/v1/invitation";
const std::string kReplace = "/api/access/v1/invitation/replace";
const std::string kProfile = "/api/access/v1/profile";
const std::string kTelegram = "/api/access/v1/telegram-proxy/share";
const std::string kObservations = "/api/access/v1/transport/observations";

// A well-formed body for the seen route, so that a refusal there comes from the credential and not
// from the body.
const Json kDevice{{"device", {{"platform", "macos"}, {"model", "Test Machine"}, {"version", "1.0.0+1"}}}};

class AccessApiTest : public ::testing::Test {
protected:
    // Activation carries no grant: the invitation token inside the claim is what admits the
    // caller.
    Answer activate(const Json& claim) { return client.postJson(kActivate, claim); }
    // The token part of an invitation reply's link.
    static std::string tokenOf(const Answer& answer) {
        // A reply without a url gives an empty string. A url without '#' is returned whole,
        // because npos + 1 wraps to 0.
        const std::string url = answer.json().value("url", "");
        return url.substr(url.find('#') + 1);
    }

    // Must be declared before the client, which is built from it and destroyed ahead of it.
    ServiceFixture fixture;
    test::ServiceClient client{fixture};
};

TEST_F(AccessApiTest, AnAccountIsReadyFiveSecondsAfterItsActivation) {
    const Answer activated = activate(claimFor(fixture.demoInvitationToken(), "  Аня  "));
    ASSERT_EQ(activated.status, 200) << activated.body;
    EXPECT_EQ(activated.contentType, "application/json");
    const Json session = activated.json();
    const std::string userId = session["user_id"];
    const std::string grant = session["grant"];
    EXPECT_TRUE(std::regex_match(userId, std::regex("[a-f0-9]{32}")));
    // The grant is the user id, the generation without leading zeros (at most nine digits) and a
    // 43-character base64url tail, joined by dots. Later tests cut it by position: characters 0 to
    // 31 are the id, 32 is a dot and the generation starts at 33.
    EXPECT_TRUE(std::regex_match(grant, std::regex(userId + R"(\.(0|[1-9][0-9]{0,8})\.[A-Za-z0-9_-]{43})")));
    EXPECT_EQ(session["ready"], false);
    EXPECT_EQ(session["merid"], true) << "the demo invitation is premium";
    EXPECT_EQ(fixture.service().store().user(userId)->name, "Аня") << "stored trimmed";

    // Comparing the whole object also catches a key that should not be in the reply.
    EXPECT_EQ(client.postJson(kSeen, kDevice, grant).json(), (Json{{"user_id", userId}, {"ready", false}, {"merid", true}}));
    const Answer pending = client.getWithGrant(kProfile, grant);
    EXPECT_EQ(pending.status, 409);
    EXPECT_EQ(pending.error(), "provisioning_pending");
    // Before the account is ready the profile route answers 409 but the proxy route 503, so a
    // client has to handle two different codes for the same wait.
    const Answer proxy = client.postJson(kTelegram, Json::object(), grant);
    EXPECT_EQ(proxy.status, 503);
    EXPECT_EQ(proxy.error(), "telegram_proxy_unavailable");

    // 4999 ms and then 1 ms more pin the boundary: the account is not ready at 4.999 s and is
    // ready at exactly 5 s.
    fixture.clock().advance(4999ms);
    EXPECT_EQ(client.postJson(kSeen, kDevice, grant).json()["ready"], false);
    fixture.clock().advance(1ms);
    EXPECT_EQ(client.postJson(kSeen, kDevice, grant).json()["ready"], true);
    const Answer profile = client.getWithGrant(kProfile, grant);
    EXPECT_EQ(profile.status, 200);
    EXPECT_EQ(profile.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(client.postJson(kTelegram, Json::object(), grant).status, 200);
}

TEST_F(AccessApiTest, AResentClaimGetsTheSameSession) {
    const Json claim = claimFor(fixture.demoInvitationToken());
    const Answer first = activate(claim);
    ASSERT_EQ(first.status, 200);
    // Six seconds is past the five of provisioning, so the resent claim shows the same grant with
    // a fresh readiness, not a stored copy of the first reply.
    fixture.clock().advance(6s);
    const Answer again = activate(claim);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["grant"], first.json()["grant"]);
    EXPECT_EQ(again.json()["ready"], true);

    // Only the secret differs from the accepted claim, so the 409 is about the claim id and not
    // about the spent token, which would give 410.
    Json otherSecret = claim;
    otherSecret["claim_secret"] = codec::base64Url(codec::randomBytes(32));
    EXPECT_EQ(activate(otherSecret).status, 409) << "a claim id is bound to its secret";
    // A separate claim for the same token, unlike the resend above, meets the used invitation.
    Json otherClaim = claimFor(claim["token"]);
    const Answer used = activate(otherClaim);
    EXPECT_EQ(used.status, 410);
    EXPECT_EQ(used.error(), "invitation_used");

    // Resending stops working once the user is revoked: the claim that returned the session a
    // moment ago now gets 403.
    ASSERT_TRUE(fixture.revoke(first.json()["user_id"]));
    const Answer revoked = activate(claim);
    EXPECT_EQ(revoked.status, 403);
    EXPECT_EQ(revoked.error(), "access_revoked");
}

TEST_F(AccessApiTest, RefusedActivations) {
    const std::string token = fixture.demoInvitationToken();
    std::string forged = token;
    // The replacement always differs from the old last character, so the forged token can never
    // equal the real one by chance.
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        Json claim;
        int status;
        const char* error;
    };
    // Starts from a valid claim each time and overrides one key, so the refusal in a row can be
    // put down to that key alone.
    auto with = [&](const char* key, Json value) {
        Json claim = claimFor(token);
        claim[key] = std::move(value);
        return claim;
    };
    Json noDevice = claimFor(token);
    noDevice.erase("device");
    // The token rows give 404 and the field rows 400. In the second row the first 32 characters,
    // the invitation's id, are swapped for a random one while the rest of the token stays.
    const std::vector<Case> cases{
        {"forged token", claimFor(forged), 404, "invalid_invitation"},
        {"unknown invitation", claimFor(codec::randomId() + token.substr(32)), 404, "invalid_invitation"},
        {"a link instead of a token", claimFor(fixture.webLink(token)), 404, "invalid_invitation"},
        {"blank name", with("name", " \t "), 400, "invalid_name"},
        {"81 code points", with("name", [] {
             std::string name;
             // Each emoji is one code point, two UTF-16 units and four UTF-8 bytes. The 81 of them
             // make 324 bytes, one code point over the limit.
             for (int i = 0; i < 81; ++i) name += "😀";
             return name;
         }()), 400, "invalid_name"},
        {"a tab inside", with("name", "Ан\tя"), 400, "invalid_name"},
        {"claim id in capitals", with("claim_id", "0123456789ABCDEF0123456789ABCDEF"), 400, "invalid_request"},
        {"short claim secret", with("claim_secret", "abc"), 400, "invalid_request"},
        {"another platform", with("device", {{"platform", "linux"}, {"model", "x"}, {"version", "1"}}), 400,
         "invalid_request"},
        {"no device", noDevice, 400, "invalid_request"},
        {"name not a text", with("name", 5), 400, "invalid_request"},
    };
    // These rows must run before the accepted claim below, which spends the single invitation they
    // all share.
    for (const auto& c : cases) {
        const Answer answer = activate(c.claim);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name;
    }
    std::string eighty;
    // Eighty code points are 160 UTF-16 units and 320 bytes, and still pass. A limit counted in
    // units or bytes would refuse this name.
    for (int i = 0; i < 80; ++i) eighty += "😀";
    EXPECT_EQ(activate(with("name", eighty)).status, 200) << "the invitation was still good after every refusal";
}

TEST_F(AccessApiTest, RefusedBodies) {
    // The body would be accepted as JSON, so the 415 in the first row can only come from its
    // content type.
    const std::string valid = claimFor(fixture.demoInvitationToken()).dump();
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        int status;
        const char* error;
    };
    // In the UTF-8 row, C3 opens a two-byte sequence but 28 is no continuation byte. The last row
    // adds 11 bytes of JSON around 16384 letters, giving 16395 bytes; it is valid JSON, so only
    // its size is at fault.
    const std::vector<Case> cases{
        {"typed as text", valid, "text/plain", 415, "unsupported_media_type"},
        {"no JSON", "{\"token\": ", "application/json", 400, "invalid_request"},
        {"an array", "[]", "application/json", 400, "invalid_request"},
        {"malformed UTF-8", "{\"name\": \"\xC3\x28\"}", "application/json", 400, "invalid_request"},
        {"over 16 KiB", R"({"pad": ")" + std::string(16 * 1024, 'x') + R"("})", "application/json", 413,
         "payload_too_large"},
    };
    for (const auto& c : cases) {
        const Answer answer = client.post(kActivate, c.body, c.type);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name;
        // The error is JSON whatever type the request claimed, including the one sent as
        // text/plain.
        EXPECT_EQ(answer.contentType, "application/json") << c.name;
    }
    // A known path with the wrong method is told apart from an unknown path.
    const Answer wrongMethod = client.get(kActivate);
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.error(), "method_not_allowed");
    EXPECT_EQ(client.get("/api/access/v1/nothing").error(), "not_found");
}

TEST_F(AccessApiTest, GrantsAreChecked) {
    const std::string grant = test::activateOverHttps(fixture, client);
    const std::string userId = grant.substr(0, 32);
    std::string forged = grant;
    // The last of 43 base64url characters carries two spare bits. Turning 'A' into 'B' changes
    // only those, so the grant must be refused even when its tail would decode to the same bytes.
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    std::string otherGeneration = grant;
    // Index 33 is the generation's digit. The tail stays as it was, so the check has to cover the
    // generation too. This works while the generation has one digit and is not already 2.
    otherGeneration.replace(33, 1, "2");
    const std::vector<std::pair<const char*, std::optional<std::string>>> refused{
        {"none", std::nullopt}, {"forged", forged}, {"another generation", otherGeneration},
        {"another user's id", codec::randomId() + grant.substr(32)}};
    for (const auto& [name, credential] : refused) {
        const Answer answer = client.postJson(kSeen, kDevice, credential);
        EXPECT_EQ(answer.status, 401) << name;
        EXPECT_EQ(answer.error(), "invalid_grant") << name;
    }
    // The grant itself is still good here; only the scheme is wrong.
    const Answer basic = client.post(kSeen, kDevice.dump(), "application/json", {{"Authorization", "Basic " + grant}});
    EXPECT_EQ(basic.status, 401);

    // The revocation comes after the 401 cases, since it changes the answer for this grant. From
    // here it is still recognised but its user is shut out, hence 403 and not 401.
    ASSERT_TRUE(fixture.revoke(userId));
    struct Call {
        const char* method;
        std::string path;
        Json body;
    };
    // The bodies are well formed for their routes, so that 403 is not masked by a 400. The null
    // bodies belong to the GET calls, which send none.
    const std::vector<Call> calls{{"POST", kSeen, kDevice},
                                  {"GET", kInvitation, nullptr},
                                  {"POST", kReplace, {{"request_id", codec::randomId()}}},
                                  {"GET", kProfile, nullptr},
                                  {"POST", kTelegram, Json::object()},
                                  {"POST", kObservations, {{"events", Json::array()}}}};
    for (const auto& call : calls) {
        const Answer answer = std::string(call.method) == "GET" ? client.getWithGrant(call.path, grant)
                                                               : client.postJson(call.path, call.body, grant);
        EXPECT_EQ(answer.status, 403) << call.path;
        EXPECT_EQ(answer.error(), "access_revoked") << call.path;
    }
}

TEST_F(AccessApiTest, OnePendingInvitationPerUserReplacedIdempotently) {
    const std::string grant = test::activateOverHttps(fixture, client);
    const Answer current = client.getWithGrant(kInvitation, grant);
    ASSERT_EQ(current.status, 200);
    EXPECT_EQ(current.json()["state"], "pending");
    EXPECT_TRUE(current.json()["url"].get<std::string>().starts_with(fixture.origin() + "/invite#"));
    EXPECT_EQ(client.getWithGrant(kInvitation, grant).json(), current.json()) << "the same one until it changes";

    // The request id makes a replacement repeatable: the same id sent again returns the invitation
    // it made the first time and creates no other.
    const Json request{{"request_id", codec::randomId()}};
    const Answer replaced = client.postJson(kReplace, request, grant);
    ASSERT_EQ(replaced.status, 200);
    EXPECT_NE(replaced.json()["id"], current.json()["id"]);
    EXPECT_EQ(client.postJson(kReplace, request, grant).json(), replaced.json()) << "a resent request";
    EXPECT_EQ(client.getWithGrant(kInvitation, grant).json(), replaced.json());
    // The old link is told apart from a used or unknown one, so its holder learns that it was
    // replaced.
    EXPECT_EQ(activate(claimFor(tokenOf(current))).error(), "invitation_replaced");
    EXPECT_EQ(client.postJson(kReplace, Json{{"request_id", "nope"}}, grant).error(), "invalid_request");

    // Passed on and used: the inviter gets a fresh one.
    ASSERT_EQ(activate(claimFor(tokenOf(replaced))).status, 200);
    // Reading the invitation is enough to get the new one; no replace call is needed after the old
    // one was used.
    const Answer renewed = client.getWithGrant(kInvitation, grant);
    EXPECT_NE(renewed.json()["id"], replaced.json()["id"]);
    EXPECT_EQ(renewed.json()["state"], "pending");
    EXPECT_EQ(client.postJson(kReplace, request, grant).json(), renewed.json())
        << "a request whose invitation was used since answers the current one";

    // Thirty days later it has expired and a new one takes its place.
    fixture.clock().advance(std::chrono::hours(24 * 30));
    // The clock moved by exactly thirty days, so an invitation of that age already counts as
    // expired.
    EXPECT_EQ(activate(claimFor(tokenOf(renewed))).error(), "invitation_expired");
    EXPECT_NE(client.getWithGrant(kInvitation, grant).json()["id"], renewed.json()["id"]);

    // A revoked user's invitation is revoked with them.
    const std::string pendingToken = tokenOf(client.getWithGrant(kInvitation, grant));
    ASSERT_TRUE(fixture.revoke(grant.substr(0, 32)));
    EXPECT_EQ(activate(claimFor(pendingToken)).error(), "invitation_revoked");
}

TEST_F(AccessApiTest, TelegramLinksNameTheServiceAndTheMessagingHost) {
    const std::string grant = test::activateOverHttps(fixture, client);
    // Proxy links are refused with 503 until the five seconds of provisioning have passed.
    fixture.clock().advance(5s);
    EXPECT_EQ(client.postJson(kTelegram, Json{{"x", 1}}, grant).error(), "invalid_request") << "the body is {}";
    const Json reply = client.postJson(kTelegram, Json::object(), grant).json();
    EXPECT_EQ(reply["schema"], 1);
    EXPECT_EQ(reply["endpoint"], "localhost:9448");
    EXPECT_GT(reply["revision"].get<int>(), 0);
    // The secret is "ee", 32 hex digits and the host name in hex. "localhost" has nine bytes and
    // gives 18 digits, so the whole is 52 characters long.
    const std::string secret = "ee[0-9a-f]{32}" + codec::hex("localhost");
    // The question mark is escaped because the string becomes part of a regular expression, where
    // a bare one would be a quantifier.
    const std::string query = R"(\?server=localhost&port=9448&secret=)" + secret;
    EXPECT_TRUE(std::regex_match(reply["tg_url"].get<std::string>(), std::regex("tg://proxy" + query)));
    EXPECT_TRUE(std::regex_match(reply["https_url"].get<std::string>(), std::regex("https://t\\.me/proxy" + query)));
    const auto secretOf = [](const std::string& url) { return url.substr(url.find("secret=")); };
    // The patterns accept any 32 digits in the middle, so only this comparison shows that both
    // links carry the same secret.
    EXPECT_EQ(secretOf(reply["tg_url"]), secretOf(reply["https_url"]));
}

// Builds a record that the service keeps as it stands; a null latency is part of a valid check.
Json observation(const std::string& id, Json extra = Json::object()) {
    Json record{{"id", id}, {"at", 1'700'000'000}, {"network", "wifi"},
                {"checks", Json::array({{{"transport", "vless-ws"}, {"attempts", 3}, {"successes", 2}, {"latency_ms", nullptr}}})}};
    // Replaces whole top-level keys and does not merge into them, so a caller that passes "checks"
    // must give the full array.
    record.update(extra);
    return record;
}

TEST_F(AccessApiTest, ObservationsAreAcknowledgedByIdAndKeptWhenWellFormed) {
    const std::string grant = test::activateOverHttps(fixture, client);
    const std::string userId = grant.substr(0, 32);
    const std::string good = codec::randomId();
    const std::string selection = codec::randomId();
    const std::string badNetwork = codec::randomId();
    const std::string moreSuccesses = codec::randomId();
    // Seven entries: the first two are kept. The next two have a valid id but bad content (an
    // unlisted network, 2 successes out of 1 attempt). The last three have no usable id: a
    // malformed one, none at all, and a bare string.
    const Json events = Json::array({
        observation(good),
        observation(selection, {{"checks", Json::array()}, {"selection", {{"transport", "ss2022"}, {"reason", "manual"}}}}),
        observation(badNetwork, {{"network", "5g"}}),
        observation(moreSuccesses, {{"checks", Json::array({{{"transport", "ss2022"}, {"attempts", 1}, {"successes", 2}, {"latency_ms", 5}}})}}),
        observation("not-an-id"),
        Json{{"at", 1}},
        "text",
    });
    const Answer answer = client.postJson(kObservations, Json{{"events", events}}, grant);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // An acknowledgement needs only a valid id, so four ids come back in the order sent although
    // two records are stored. One bad entry does not fail the upload.
    EXPECT_EQ(answer.json(), (Json{{"ids", {good, selection, badNetwork, moreSuccesses}}}));
    EXPECT_EQ(fixture.service().store().observationCount(userId), 2);

    EXPECT_EQ(client.postJson(kObservations, Json{{"events", Json::array({observation(good)})}}, grant).json(),
              (Json{{"ids", {good}}})) << "a resent record is acknowledged again";
    // The id also prevents duplicates: the resent record leaves the count at 2.
    EXPECT_EQ(fixture.service().store().observationCount(userId), 2);
    EXPECT_EQ(client.postJson(kObservations, Json{{"records", Json::array()}}, grant).error(), "invalid_request");
}

TEST_F(AccessApiTest, ObservationBodiesMayReach64KiB) {
    const std::string grant = test::activateOverHttps(fixture, client);
    // Pads a body to exactly the given size: 20 characters of head, size - 22 letters and 2 of
    // tail. The size must be at least 22, or the unsigned subtraction wraps.
    auto sized = [](std::size_t size) {
        const std::string head = R"({"events":[],"pad":")";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    EXPECT_EQ(client.post(kObservations, sized(64 * 1024 + 1), "application/json", test::ServiceClient::bearer(grant)).status, 413);
    EXPECT_EQ(client.post(kObservations, sized(20 * 1024), "application/json", test::ServiceClient::bearer(grant)).error(),
              "invalid_request") << "past the other routes' cap but within this one's, refused only for its key";
}

TEST_F(AccessApiTest, MoreThanTenUploadsAMinuteAreThrottled) {
    const std::string grant = test::activateOverHttps(fixture, client);
    const Json empty{{"events", Json::array()}};
    // The uploads go out at seconds 0 to 9 and the clock then stands at 10. The first one leaves
    // the minute at 60, which gives the 50 seconds checked below. Uploads without events count as
    // well.
    for (int i = 0; i < AccessApi::kUploadsPerMinute; ++i) {
        ASSERT_EQ(client.postJson(kObservations, empty, grant).status, 200) << i;
        fixture.clock().advance(1s);
    }
    const Answer throttled = client.postJson(kObservations, empty, grant);
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(throttled.error(), "too_many_requests");
    EXPECT_EQ(throttled.header("Retry-After"), "50") << "until the first of the ten leaves the minute";
    // Now at second 60, the nine uploads from seconds 1 to 9 are still in the window. The tenth
    // place is free only because the refused upload was not counted.
    fixture.clock().advance(50s);
    EXPECT_EQ(client.postJson(kObservations, empty, grant).status, 200);
}

}  // namespace
}  // namespace quil::service
