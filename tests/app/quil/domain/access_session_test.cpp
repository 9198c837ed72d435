/*
 * Checks the stored form of an access session and how a status changes it. Decoding is strict: a
 * wrong type, a missing required key or a grant that belongs to another user refuses the whole
 * record with one message. Encoding must give a fixed key order and decode back to an equal
 * session. Applying a status keeps the user and the grant, and readiness once reached is not lost.
 */
#include "app/quil/domain/access_session.h"

#include "app/core/error/app_error.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <optional>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

const std::string kUser = "0123456789abcdef0123456789abcdef";
const std::string kTail = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const std::string kGrant = kUser + ".42." + kTail;

// A stored session without "merid"; cases change one key.
Json sessionMap() {
    return {{"user_id", kUser}, {"grant", kGrant}, {"ready", true}};
}

Json withValue(const char* key, Json value) {
    Json map = sessionMap();
    map[key] = std::move(value);
    return map;
}

Json without(const char* key) {
    Json map = sessionMap();
    map.erase(key);
    return map;
}

// "ready/merid" of the decoded session, or the error's text.
std::string decoded(const Json& map) {
    // Only FormatException is caught, so a refusal of another kind or an exception of the JSON
    // library fails the test.
    try {
        const AccessSession session = AccessSession::decode(map);
        EXPECT_EQ(session.userId().toStdString(), kUser);
        return std::string(session.ready() ? "ready" : "waiting") + (session.merid() ? "/merid" : "/plain");
    } catch (const FormatException& error) {
        return error.message().toStdString();
    }
}

TEST(AccessSessionTest, Decode) {
    const std::string refused = "Invalid activation record";
    Json notReady = withValue("merid", true);
    notReady["ready"] = false;
    struct Case {
        const char* name;
        Json map;
        std::string expected;
    };
    // A missing "merid" means false, but a null one is refused, so absence and null must not be
    // treated alike. Values are not converted: 1 is no substitute for true, nor is the text
    // "true". The grant has to start with the record's own user id, so a well-formed grant with
    // another id is still refused.
    const Case cases[] = {
        {"without merid", sessionMap(), "ready/plain"},
        {"merid true", withValue("merid", true), "ready/merid"},
        {"merid false", withValue("merid", false), "ready/plain"},
        {"not ready", notReady, "waiting/merid"},
        {"merid null", withValue("merid", nullptr), refused},
        {"merid as text", withValue("merid", "true"), refused},
        {"no ready", without("ready"), refused},
        {"ready as number", withValue("ready", 1), refused},
        {"grant of another user", withValue("grant", "fedcba9876543210fedcba9876543210.42." + kTail), refused},
        {"grant with middle 0", withValue("grant", kUser + ".0." + kTail), "ready/plain"},
        {"grant with a leading zero", withValue("grant", kUser + ".042." + kTail), refused},
        {"grant with ten digits", withValue("grant", kUser + ".1234567890." + kTail), refused},
        {"user id in capitals", withValue("user_id", "0123456789ABCDEF0123456789ABCDEF"), refused},
        {"user id as number", withValue("user_id", 7), refused},
        {"no grant", without("grant"), refused},
        {"no user id", without("user_id"), refused},
        {"an array", Json::array({kUser, kGrant, true}), refused},
        {"null", Json(), refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.map), c.expected) << c.name;
    }
}

TEST(AccessSessionTest, EncodeKeepsTheRecordsKeyOrderAndDecodesBack) {
    // The two flags differ on purpose, so swapping them in the constructor or in encode() shows up
    // in the text below.
    const AccessSession session(QString::fromStdString(kUser), QString::fromStdString(kGrant), false, true);
    const Json map = session.encode();
    // The comparison is on text, since comparing parsed objects might not reveal a changed key
    // order. dump() without an indent writes no spaces.
    EXPECT_EQ(map.dump(), R"({"user_id":")" + kUser + R"(","grant":")" + kGrant + R"(","ready":false,"merid":true})");
    EXPECT_EQ(AccessSession::decode(map), session);
}

TEST(AccessSessionTest, WithStatusKeepsReadinessAndFollowsTheTier) {
    struct Case {
        bool wasReady;
        AccessStatus status;
        bool ready;
        bool merid;
    };
    // The new readiness is the old one or the status's, while the tier is taken from the status
    // alone. In the third row a ready session meets a status that is not ready and stays ready; in
    // the fourth it also loses merid.
    const Case cases[] = {
        {false, {.ready = false, .merid = false}, false, false},
        {false, {.ready = true, .merid = true}, true, true},
        {true, {.ready = false, .merid = true}, true, true},
        {true, {.ready = false, .merid = false}, true, false},
        {false, {.ready = false, .merid = true}, false, true},
    };
    for (const auto& c : cases) {
        // The session starts with the opposite of the expected tier, so a withStatus() that kept
        // the old tier would fail in each row.
        const AccessSession before(QString::fromStdString(kUser), QString::fromStdString(kGrant), c.wasReady, !c.merid);
        const AccessSession after = before.withStatus(c.status);
        EXPECT_EQ(after, AccessSession(before.userId(), before.grant(), c.ready, c.merid))
            << "was ready " << c.wasReady << ", status " << c.status.ready << "/" << c.status.merid;
    }
}

TEST(AccessSessionTest, TextFormHidesTheGrantAndTheUser) {
    const AccessSession session(QString::fromStdString(kUser), QString::fromStdString(kGrant), true, true);
    // The whole text is compared, so adding any field of the session to it breaks this test.
    EXPECT_EQ(session.toString(), QStringLiteral("AccessSession(redacted)"));
}

}  // namespace
}  // namespace quil
