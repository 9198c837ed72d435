/*
 * Exercises the console's routes over HTTPS from device activation to reading reports. A device
 * proves itself with its id, secret and the current code, receives a token bound to one build, and
 * sends both as headers to list reports and open their details. The tests then check how wrong
 * codes are held back, how cursors walk the list and how an oversized report is cut. Reports reach
 * the store by seeding, by the fixture or through the public support form. The fixture's clock
 * drives every waiting period, so a test's steps depend on the time and the wrong codes its
 * earlier lines left behind.
 */
#include "service/console_api.h"

#include "service/service_codec.h"
#include "service/service_store.h"
#include "service/service_tokens.h"
#include "service/support_reports.h"
#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace quil::service {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::Json;

const std::string kBase = "/support/black-box/v1/";
// Goes into the activation body and, by default, into the build header of later calls. The two
// must agree for the token to be accepted.
const std::string kBuild = "1.0.0+1";

struct Device {
    std::string id;
    std::string secret;
};

Device newDevice() {
    // The id is 64 lower-case hex digits and the secret 43 base64url characters, each from 32
    // random bytes. The service has not seen the pair, so the device starts out unapproved.
    return {codec::hex(codec::randomBytes(32)), codec::base64Url(codec::randomBytes(32))};
}

// What the console's freezing of a detail reply counts and limits.
struct TreeShape {
    // Counts containers as well as the scalars inside them; object keys are not counted.
    long values = 0;
    // The root is at depth 0, so a flat object has depth 1.
    int depth = 0;
};

// Visits the tree depth first and adds to the caller's shape, which is why a caller starts with a
// fresh one. For {"a": 1, "b": [2, 3]} it counts 5 values (the object, 1, the array, 2 and 3) and
// reaches depth 2.
void measure(const Json& value, int depth, TreeShape& shape) {
    ++shape.values;
    shape.depth = std::max(shape.depth, depth);
    if (value.is_structured()) {
        for (const auto& item : value) {
            measure(item, depth + 1, shape);
        }
    }
}

class ConsoleApiTest : public ::testing::Test {
protected:
    Answer activate(const Device& device, const std::string& code, const std::string& build = kBuild) {
        return client.postJson(kBase + "activate",
                               Json{{"device", device.id}, {"secret", device.secret}, {"pin", code}, {"build", build}});
    }
    // A failed activation is recorded but does not stop the test; the token is then empty if the
    // reply has none, and later calls fail on it.
    std::string grantFor(const Device& device) {
        const Answer answer = activate(device, fixture.consoleCode());
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json().value("token", "");
    }
    // The tail may carry a query of its own and is appended as it is, so its values must already
    // be encoded.
    Answer get(const std::string& tail, const std::string& token, const std::string& build = kBuild) {
        return client.get(kBase + tail, {{"Authorization", "Bearer " + token}, {"X-Quil-Build", build}});
    }
    Answer revoke(const std::string& token) {
        // The charset parameter on the content type is deliberate input: the route has to accept
        // JSON that is labelled this way.
        return client.post(kBase + "revoke", "{}", "application/json; charset=utf-8",
                           {{"Authorization", "Bearer " + token}, {"X-Quil-Build", kBuild}});
    }
    // Every report of one listing, page after page, as the console reads them.
    std::vector<Json> allPages(const std::string& token, const std::string& query) {
        std::vector<Json> seen;
        std::optional<std::string> cursor;
        // The bound turns a cursor that never ends into a failure instead of a hang. It allows
        // 2500 reports, far more than these tests create.
        for (int page = 0; page < 100; ++page) {
            // The query text must start with '&', since it follows a first parameter. The cursor
            // is percent-encoded so that none of its characters can be read as query syntax.
            const std::string target = "reports?include_server=1" + query +
                                       (cursor ? "&cursor=" + httplib::detail::encode_query_param(*cursor) : "");
            const Answer answer = get(target, token);
            EXPECT_EQ(answer.status, 200) << answer.body;
            const Json body = answer.json();
            EXPECT_LE(body["reports"].size(), 25u);
            for (const auto& report : body["reports"]) {
                seen.push_back(report);
            }
            if (body["next_cursor"].is_null()) {
                return seen;
            }
            EXPECT_EQ(body["reports"].size(), 25u) << "only a full page goes on";
            // A cursor equal to the one just sent would fetch the same page again. On the first
            // page the comparison is with an empty string.
            EXPECT_NE(Json(cursor.value_or("")), body["next_cursor"]) << "the cursor moves forward";
            cursor = body["next_cursor"].get<std::string>();
        }
        ADD_FAILURE() << "the listing never ended";
        return seen;
    }

    ServiceFixture fixture;
    test::ServiceClient client{fixture};
};

TEST_F(ConsoleApiTest, ActivationNeedsAnApprovedDeviceItsSecretAndTheCode) {
    const auto& demo = fixture.demoConsoleDevice();
    const Device approved{demo.id, demo.secret};
    const Device unknown = newDevice();
    const std::string code = fixture.consoleCode();
    // Differs from the real code whatever that is: 0001 if the code is 0000, and 0000 otherwise.
    const std::string wrongCode = code == "0000" ? "0001" : "0000";
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{4}")));
    struct Case {
        const char* name;
        Device device;
        std::string code;
        int status;
        std::string error;
    };
    // The unknown device has the right code and is still refused, twice with the same answer. An
    // approved device with a foreign secret gets 401 even with the right code. The last two rows
    // break the expected shape, giving 400 instead of a failed login.
    const std::vector<Case> cases{
        {"an approved device", approved, code, 200, ""},
        {"an unknown device with the code", unknown, code, 403, "approval_required"},
        {"the same unknown device again", unknown, code, 403, "approval_required"},
        {"an approved device with a wrong code", approved, wrongCode, 401, "invalid_code"},
        {"an approved device with another secret", {approved.id, newDevice().secret}, code, 401, "invalid_credentials"},
        {"a code of three digits", approved, code.substr(1), 400, "invalid_request"},
        {"an upper-case device id", {"A" + approved.id.substr(1), approved.secret}, code, 400, "invalid_request"},
    };
    for (const auto& [name, device, tried, status, error] : cases) {
        const Answer answer = activate(device, tried);
        EXPECT_EQ(answer.status, status) << name;
        // The accepted row has an empty error, because its reply carries a token and no error to
        // compare.
        if (!error.empty()) {
            EXPECT_EQ(answer.error(), error) << name;
        }
    }
    const Json grant = activate(approved, code).json();
    EXPECT_TRUE(std::regex_match(grant.value("token", ""), std::regex("[A-Za-z0-9_-]{43}")));
    EXPECT_EQ(grant["build"], kBuild);

    // The owner approves the request; its secret is the one the request came with.
    EXPECT_TRUE(fixture.approveConsoleDevice(unknown.id));
    EXPECT_FALSE(fixture.approveConsoleDevice(newDevice().id)) << "no request under that id";
    EXPECT_EQ(activate(unknown, code).status, 200);
    // Approval covers the id together with the secret first sent, so knowing an approved id and
    // the code is not enough.
    EXPECT_EQ(activate({unknown.id, newDevice().secret}, code).status, 401);
}

TEST_F(ConsoleApiTest, FiveWrongCodesWithinFifteenMinutesHoldTheDeviceBack) {
    const auto& demo = fixture.demoConsoleDevice();
    const Device device{demo.id, demo.secret};
    const std::string wrongCode = fixture.consoleCode() == "0000" ? "0001" : "0000";
    // The wrong codes fall at minutes 0 to 4 and the clock ends at 5. The first leaves the
    // fifteen-minute window at minute 15, hence 600 seconds.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(activate(device, wrongCode).status, 401) << i;
        fixture.clock().advance(1min);
    }
    const Answer sixth = activate(device, wrongCode);
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(sixth.header("Retry-After"), "600") << "the first wrong code leaves the window in 10 minutes";
    EXPECT_EQ(activate(device, fixture.consoleCode()).status, 429) << "the right code waits too";
    // The 403 is the usual answer to an unapproved device, so the wait belongs to the device that
    // made the mistakes.
    EXPECT_EQ(activate(newDevice(), fixture.consoleCode()).status, 403) << "other devices are not held back";

    // At minute 15 the codes from minutes 1 to 4 remain, so four count. The refused tries at
    // minute 5 did not; with them the right code would still be held back.
    fixture.clock().advance(10min);
    EXPECT_EQ(activate(device, fixture.consoleCode()).status, 200) << "the first wrong code left the window";
    // This is the fifth in the window again, so it is still checked, and the next try is refused
    // unchecked.
    EXPECT_EQ(activate(device, wrongCode).status, 401);
    EXPECT_EQ(activate(device, wrongCode).status, 429);
}

// An attacker who rotates device ids, and addresses, gets no more guesses: wrong codes count for
// the code and for each address too, and past their allowance each makes the next guess wait
// twice as long, up to an hour. The right code, even when tried, is not confirmed while a wait
// runs, and once found it still only asks for the owner's approval.
TEST_F(ConsoleApiTest, RotatingDeviceIdsAndAddressesDoesNotFindTheCode) {
    const std::string code = fixture.consoleCode();
    int guess = 0;
    int address = 1;
    // Walks through the codes in order and skips the real one, so that no guess succeeds by
    // accident. The counter is shared by all calls and no code repeats within the test.
    const auto nextWrong = [&] {
        std::string wrong;
        do {
            // Adding 10000 and dropping the first digit pads with zeros: guess 7 becomes 10007 and
            // then "0007".
            wrong = std::to_string(10000 + guess++).substr(1);
        } while (wrong == code);
        return wrong;
    };
    // Each guess from a fresh device and, unless told, a fresh loopback address.
    const auto guessFrom = [&](const Device& device, const std::string& tried, bool sameAddress = false) {
        // The address moves on before it is used. The test makes 83 such moves from 1 and ends at
        // 84, so the last octet stays in range; a much longer test would have to watch that limit.
        address += sameAddress ? 0 : 1;
        test::RawClient raw(fixture, "127.0.0." + std::to_string(address));
        const Json call{{"device", device.id}, {"secret", device.secret}, {"pin", tried}, {"build", kBuild}};
        raw.send(test::requestText("POST", kBase + "activate", {{"Content-Type", "application/json"}}, call.dump()));
        return raw.answer();
    };

    // The first ten wrong codes are checked; then the code is held back whoever asks, and the
    // attacker's lucky guess among the next forty is never confirmed.
    for (int i = 0; i < ConsoleApi::kCodePolicy.free; ++i) {
        // With a new device and a new address each time, neither of their own counts passes one.
        // Only the count kept for the code itself grows.
        EXPECT_EQ(guessFrom(newDevice(), nextWrong()).error(), "invalid_code") << i;
    }
    // The clock stands still here, and the wait stays at one second through all forty tries, so
    // refused guesses do not lengthen it. Try 30 uses the right code and gets the same reply as
    // the others, which therefore reveals nothing.
    for (int i = 0; i < 40; ++i) {
        const Answer answer = guessFrom(newDevice(), i == 30 ? code : nextWrong());
        EXPECT_EQ(answer.status, 429) << i;
        EXPECT_EQ(answer.header("Retry-After"), "1") << i;
    }

    // Each wrong code after the wait doubles the next one, up to an hour.
    long expected = 1;
    // The wait goes 2, 4, 8 and so on to 2048 after step 10. Step 11 would give 4096 and is capped
    // at 3600, and the last two steps show that it stays there.
    for (int step = 0; step < 14; ++step) {
        // Advancing by exactly the announced wait must be enough for the next guess to be checked.
        fixture.clock().advance(std::chrono::seconds(expected));
        EXPECT_EQ(guessFrom(newDevice(), nextWrong()).error(), "invalid_code") << step;
        expected = std::min<long>(expected * 2, 3600);
        // This second guess is sent only to read the new wait. It is refused unchecked, so it does
        // not double the wait again.
        EXPECT_EQ(guessFrom(newDevice(), nextWrong()).header("Retry-After"), std::to_string(expected)) << step;
    }
    const auto& demo = fixture.demoConsoleDevice();
    EXPECT_EQ(guessFrom({demo.id, demo.secret}, code).status, 429) << "the owner waits as well";

    // After the wait the code, from a device of the attacker's, asks for approval; the owner's
    // approved device gets its grant.
    fixture.clock().advance(std::chrono::seconds(expected));
    // The right code is not a wrong guess even from an unapproved device, so it starts no new wait
    // and the approved device can follow at once.
    EXPECT_EQ(guessFrom(newDevice(), code).error(), "approval_required");
    EXPECT_EQ(guessFrom({demo.id, demo.secret}, code).status, 200);

    // A day without a wrong code forgets them. One address is held back after five of its own
    // while other addresses still get their guesses checked.
    fixture.clock().advance(24h);
    // The first guess moves to a new address and the other four stay on it, each from a new
    // device. The address thus uses up its allowance while each device has one mistake.
    for (int i = 0; i < ConsoleApi::kSourcePolicy.free; ++i) {
        EXPECT_EQ(guessFrom(newDevice(), nextWrong(), i > 0).error(), "invalid_code") << i;
    }
    const Answer heldBack = guessFrom(newDevice(), nextWrong(), true);
    EXPECT_EQ(heldBack.status, 429);
    EXPECT_EQ(heldBack.header("Retry-After"), "1");
    // Only five wrong codes count against the code so far, half of its allowance of ten. The
    // refusal just before therefore came from the address alone, and a new address is enough to be
    // heard.
    EXPECT_EQ(guessFrom(newDevice(), nextWrong()).error(), "invalid_code") << "another address";
}

TEST_F(ConsoleApiTest, AGrantServesOnlyTheBuildItWasIssuedForAndEndsWithItsRevocation) {
    const auto& demo = fixture.demoConsoleDevice();
    const std::string token = grantFor({demo.id, demo.secret});
    EXPECT_EQ(get("reports?include_server=1", token).status, 200);
    EXPECT_EQ(get("reports?include_server=1", token, "1.0.1+2").status, 401) << "another build's grant";
    // The build header is required: leaving it out is refused like a wrong build.
    EXPECT_EQ(client.get(kBase + "reports", {{"Authorization", "Bearer " + token}}).status, 401) << "no build";
    EXPECT_EQ(get("reports", codec::base64Url(codec::randomBytes(32))).status, 401) << "an unknown token";

    // Revoking twice gives the same empty reply, so a client that lost the first answer can repeat
    // the call.
    for (int i = 0; i < 2; ++i) {
        const Answer revoked = revoke(token);
        EXPECT_EQ(revoked.status, 200) << i;
        EXPECT_EQ(revoked.json(), Json::object());
    }
    // Revocation does not tell whether a token existed. Only a request without any token is
    // refused, at the end of this test.
    EXPECT_EQ(revoke(codec::base64Url(codec::randomBytes(32))).status, 200) << "an unknown token";
    const Answer after = get("reports?include_server=1", token);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.error(), "invalid_token");
    EXPECT_EQ(client.post(kBase + "revoke", "{}").status, 401) << "no token at all";
}

TEST_F(ConsoleApiTest, PagesListEachReportOnceNewestFirstWithAndWithoutAKind) {
    const auto& demo = fixture.demoConsoleDevice();
    const std::string token = grantFor({demo.id, demo.secret});
    const long long now = millisOf(fixture.clock().now());
    const std::vector<std::string> kinds{"feedback", "error", "server"};
    // Integer division puts four reports on each second, and 25 is no multiple of four, so a page
    // can end inside such a group. A cursor holding the time alone would skip or repeat reports
    // there.
    for (int i = 0; i < 70; ++i) {
        // Several reports share a time, so the order falls back on the id.
        fixture.addReport({.receivedAt = now - 1000LL * (i / 4), .kind = kinds[i % 3], .title = "Отчёт " + std::to_string(i)});
    }
    std::map<std::string, long> byKind;
    // The expected numbers are counted from the store because the fixture's seeded reports are
    // listed too. Two seeds per kind and the 70 added make 26 feedback, 25 error and 25 server
    // reports: just over one page, and exactly one page twice.
    for (const auto& report : fixture.supportStore().reports({}, std::nullopt, 1000)) {
        ++byKind[report.kind];
    }
    const auto check = [&](const std::string& query, long expected) {
        const auto reports = allPages(token, query);
        std::set<std::string> ids;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            // The insertion fails for an id already seen, which is how a report repeated on a
            // later page shows up.
            EXPECT_TRUE(ids.insert(reports[i]["id"].get<std::string>()).second) << "seen twice: " << reports[i]["id"];
            if (i > 0) {
                const auto earlier = std::pair(reports[i - 1]["received_at"].get<std::string>(), reports[i - 1]["id"].get<std::string>());
                const auto later = std::pair(reports[i]["received_at"].get<std::string>(), reports[i]["id"].get<std::string>());
                // Pairs compare the time first and the id second, both descending. The times have
                // a fixed width and are in UTC, so comparing them as text follows the clock.
                EXPECT_GT(earlier, later) << "newest first";
            }
        }
        EXPECT_EQ(static_cast<long>(reports.size()), expected) << query;
    };
    check("", byKind["feedback"] + byKind["error"] + byKind["server"]);
    for (const auto& kind : kinds) {
        check("&kind=" + kind, byKind[kind]);
    }
    const Json withoutServer =
        client.get(kBase + "reports", {{"Authorization", "Bearer " + token}, {"X-Quil-Build", kBuild}}).json();
    // Stops here on an empty page, where the loop below would pass without checking anything.
    ASSERT_EQ(withoutServer["reports"].size(), 25u);
    for (const auto& report : withoutServer["reports"]) {
        EXPECT_NE(report["kind"], "server") << "server reports only when asked for";
    }
    // Covers an unknown kind, a cursor without the right form, a cursor whose id part is
    // malformed, a flag other than 1 and a parameter given twice. They are refused, not ignored,
    // so a mistyped filter cannot pass for a full listing.
    for (const std::string refused : {"reports?kind=unknown", "reports?cursor=nothing", "reports?cursor=12.f:zz",
                                      "reports?include_server=2", "reports?kind=error&kind=server"}) {
        EXPECT_EQ(get(refused, token).status, 400) << refused;
    }
}

TEST_F(ConsoleApiTest, TheSeededReportsCoverTheThreeKindsAndOneHasNoDetails) {
    const auto& demo = fixture.demoConsoleDevice();
    const std::string token = grantFor({demo.id, demo.secret});
    const Json page = get("reports?include_server=1", token).json();
    ASSERT_EQ(page["reports"].size(), 6u);
    EXPECT_TRUE(page["next_cursor"].is_null());
    std::map<std::string, int> kinds;
    int withoutDetails = 0;
    for (const auto& report : page["reports"]) {
        const std::string id = report["id"];
        EXPECT_TRUE(std::regex_match(id, std::regex("s:[a-f0-9]{32}"))) << id;
        ++kinds[report["kind"].get<std::string>()];
        // The id comes from the list as it is, so this also shows that a listed report without
        // details answers 404 and not an empty detail.
        const Answer detail = get("reports/" + id, token);
        if (detail.status == 404) {
            ++withoutDetails;
            EXPECT_EQ(detail.json(), (Json{{"error", "not_found"}}));
        } else {
            EXPECT_EQ(detail.status, 200) << id;
            // The detail repeats the list entry field for field, so the console can show either
            // without a difference.
            EXPECT_EQ(detail.json()["report"], report);
        }
    }
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"error", 2}, {"feedback", 2}, {"server", 2}}));
    EXPECT_EQ(withoutDetails, 1);

    // A restart of a seeded store seeds nothing again.
    EXPECT_FALSE(fixture.supportStore().seedReportsOnce(support_reports::seeded(fixture.clock().now())));
    // A well-formed id that does not exist, one with a capital prefix and one without any form all
    // get the same body, so malformed ids are not answered with 400 here.
    for (const std::string missing : {"reports/f:000000000000", "reports/F:000000000000", "reports/x"}) {
        const Answer answer = get(missing, token);
        EXPECT_EQ(answer.status, 404) << missing;
        EXPECT_EQ(answer.body, R"({"error":"not_found"})");
    }
}

TEST_F(ConsoleApiTest, ASubmittedReportShowsItsReporterAndSectionsWithinTheBounds) {
    const auto& demo = fixture.demoConsoleDevice();
    const std::string token = grantFor({demo.id, demo.secret});
    // Eighty code points outside the basic plane: 160 UTF-16 units, cut to 80 on a boundary.
    std::string name;
    for (int i = 0; i < 80; ++i) {
        name += "😀";
    }
    // The user is created directly in the store, without the activation route. The claim's secret
    // is therefore passed as the hex of its SHA-256 hash and the device as ready-made JSON text.
    const ClaimRequest claim{fixture.service().store().issueInvitation(false, fixture.clock().now()).id, name, true,
                             codec::randomId(), codec::hex(codec::sha256("secret")), R"({"platform":"macos"})"};
    const auto user = fixture.service().store().activate(claim, fixture.clock().now());
    ASSERT_TRUE(user);
    // No activation reply exists to take a grant from, so it is made here. It must name the user's
    // current generation to be accepted.
    const std::string grant = fixture.service().tokens().grant(user->id, user->generation);

    // Sixty events of 302 values each: together more values than a detail reply may hold.
    Json events = Json::array();
    // Counted as measure() does, with the event object included, one event is 303 values and sixty
    // are 18180. The limit checked below is 16384, so at most 54 can stay. The running number n
    // shows later which ones were dropped.
    for (int i = 0; i < 60; ++i) {
        events.push_back(Json{{"n", i}, {"v", Json(std::vector<int>(300, 0))}});
    }
    const Json site{{"schema", 1}, {"id", codec::randomId()}, {"target_host", "example.org"}, {"scope", "device"}};
    const Json info{{"platform", "macos"},
                    {"browser_time", "2026-03-01T10:00:00.000Z"},
                    {"current_snapshot", {{"vpn_state", "connected"}}},
                    {"app_version", "1.0.0+1"},
                    {"last_measurement", {{"id", codec::randomId()}, {"status", "complete"}}},
                    {"recent_app_events", events}};
    // The form is accepted as part of a session, so its token, request key and start time have to
    // be fetched before the body is built.
    const test::SupportSession session = test::openSupportSession(client);
    const std::string body = test::formBody({{"csrf", session.csrf},
                                             {"request_key", session.requestKey},
                                             {"started_at", session.startedAt},
                                             {"description", "Режим: Smart Adaptive\nПропадает связь"},
                                             {"client_info", info.dump()},
                                             {"site_diagnostic", site.dump()}});
    // The csrf value travels twice, in the form and in the cookie. The grant is what links the
    // report to the user; without it the listing could not name the reporter checked below.
    const Answer submitted = client.post("/support/submit", body, "application/x-www-form-urlencoded",
                                         {{"Cookie", "vaziz_feedback_csrf=" + session.csrf}, {"Authorization", "Bearer " + grant}});
    ASSERT_EQ(submitted.status, 200) << submitted.body << " " << body.size();

    // The list is newest first, so the report just submitted is at index 0, ahead of the seeded
    // ones.
    const Json listed = get("reports?include_server=1", token).json()["reports"][0];
    EXPECT_TRUE(std::regex_match(listed["id"].get<std::string>(), std::regex("f:[a-f0-9]{12}")));
    EXPECT_EQ(listed["kind"], "feedback");
    // The title comes from the host in the site diagnostic, not from the description that was sent
    // along.
    EXPECT_EQ(listed["title"], "Проверка сайта example.org");
    EXPECT_EQ(listed["platform"], "macos");
    EXPECT_EQ(listed["app_version"], "1.0.0+1");
    // Each emoji takes four bytes and two UTF-16 units. The 80 units allowed hold 40 of them,
    // which are the first 160 bytes of the name.
    EXPECT_EQ(listed["reporter"], (Json{{"id", user->id}, {"name", name.substr(0, 40 * 4)}, {"note", ""}}));
    EXPECT_TRUE(std::regex_match(listed["received_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));

    const Answer detail = get("reports/" + listed["id"].get<std::string>(), token);
    ASSERT_EQ(detail.status, 200);
    // The reply has three limits at once: 256 KiB of text here, and the number of values and the
    // nesting depth further down.
    EXPECT_LE(detail.body.size(), 262144u);
    const Json details = detail.json();
    EXPECT_EQ(details["report"], listed);
    EXPECT_EQ(details["redacted"], false);
    EXPECT_EQ(details["truncated"], true);
    // Fatal on purpose, because the sections are read by index below.
    ASSERT_EQ(details["sections"].size(), 3u);
    TreeShape shape;
    std::vector<std::string> ids;
    // The value limit holds for all sections together, so their counts are added, while for depth
    // the deepest section decides. Each section is measured from its own root at depth 0.
    for (const auto& section : details["sections"]) {
        ids.push_back(section["id"]);
        TreeShape one;
        measure(section["data"], 0, one);
        shape.values += one.values;
        shape.depth = std::max(shape.depth, one.depth);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"snapshot", "events", "measurements"}));
    EXPECT_LE(shape.values, 16384);
    EXPECT_LE(shape.depth, 20);
    // Index 1 is the events section, by the order checked above. It is the part that had to
    // shrink, and it must not be emptied altogether.
    const Json& kept = details["sections"][1]["data"];
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), 60u) << "the oldest events went first";
    EXPECT_EQ(kept.back()["n"], 59) << "the newest stayed";
    EXPECT_EQ(details["sections"][0]["data"]["current_snapshot"]["vpn_state"], "connected");
    // Two separate form fields meet in one section: the site diagnostic arrives unchanged beside
    // the last measurement from the client info. Cutting the events left both intact.
    EXPECT_EQ(details["sections"][2]["data"]["site_diagnostic"], site);
    EXPECT_EQ(details["sections"][2]["data"]["last_measurement"]["status"], "complete");
}

}  // namespace
}  // namespace quil::service
