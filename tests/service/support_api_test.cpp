/*
 * Drives the support form, speed, event and measurement endpoints through a test client, then
 * reads the support store directly to see what was kept. The tests start from a form page, which
 * hands out the csrf, cookie, request key and start mark that later calls send back. Builder
 * functions produce well-formed JSON records, and a test spoils one part of a record to reach a
 * refusal. Time moves by advancing the fixture's clock, so session and key lifetimes need no
 * waiting. Table cases share one session and one store within a test, so their order matters where
 * stored counts build up.
 */
#include "service/support_api.h"

#include "service/service_codec.h"
#include "service/service_tokens.h"
#include "service/support_store.h"
#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>

#include <regex>

namespace quil::service {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::formBody;
using test::Json;
using test::SupportSession;

const std::string kForm = "/support/";
const std::string kSubmit = "/support/submit";
const std::string kEvents = "/support/app-events";
const std::string kDownload = "/support/speed/download";
const std::string kUpload = "/support/speed/upload";
const std::string kMeasurements = "/support/measurements";
// The charset parameter is sent along with the type, so the accepted submissions also show that a
// form type with parameters is taken.
const std::string kFormType = "application/x-www-form-urlencoded; charset=utf-8";

// A 200 alone does not prove a report was taken, so the page must also carry both the card's class
// and the Russian sentence saying the message was sent.
bool confirms(const Answer& page) {
    return page.status == 200 && page.body.find("class=\"card thanks\"") != std::string::npos &&
           page.body.find("Сообщение отправлено.") != std::string::npos;
}

// The whole tag is matched, so attribute order and quoting count as well as the id. The status is
// not looked at here, which is why callers pair this with confirms().
bool confirmsSiteCheck(const Answer& page, const std::string& id) {
    return page.body.find("<meta name=\"quil-site-diagnostic-id\" content=\"" + id + "\">") != std::string::npos;
}

// Each call draws a new id, so a test that resends a check must keep the returned object and send
// it again. The target host shows up later in the report's title.
Json siteCheck() {
    return Json{{"schema", 1},
                {"id", codec::randomId()},
                {"target_host", "example.org"},
                {"started_at", "2026-03-01T10:00:00.000Z"},
                {"duration_ms", 300},
                {"stages", Json::array()},
                {"scope", "device"},
                {"connection", {{"mode", "smart"}, {"vpn_connected", true}, {"route_changed", false}}}};
}

// The installation id is drawn anew on each call, so two events built with the same id still
// differ in content. A test that sees them counted once therefore shows that the id alone decides.
// The fixed time is repeated in the description of a failure's report.
Json event(const std::string& id, const std::string& name = "appStart") {
    return Json{{"schema", 1},
                {"id", id},
                {"installation_id", codec::randomId()},
                {"app_version", "1.0.0+1"},
                {"at", "2026-03-01T10:00:00.000Z"},
                {"platform", "macos"},
                {"event", name},
                {"dropped", 0}};
}

// As with event(), a second call with the same id gives a record with another installation id. A
// test that needs one refused by the checks changes a single value of this one, such as the
// duration.
Json measurement(const std::string& id) {
    return Json{{"schema", 1},          {"id", id},
                {"started_at", "2026-03-01T10:00:00.000Z"}, {"platform", "macos"},
                {"app_version", "1.0.0+1"}, {"mode", "smart"},
                {"vpn_connected", true},     {"route_changed", false},
                {"status", "complete"},      {"download_mbps", 88.5},
                {"upload_mbps", 20.25},      {"latency_ms", 31.5},
                {"duration_ms", 9000},       {"services", {{"openai", Json::array({{{"status", "ok"}, {"latency_ms", 80.5}, {"http_code", 401}}})}}},
                {"installation_id", codec::randomId()}};
}

// GoogleTest builds a new object of this class for each test, so a test has its own fixture, clock
// and client, and the counts it expects do not depend on which tests ran before it.
class SupportApiTest : public ::testing::Test {
protected:
    // The form fields of one report, as the app sends them.
    static std::vector<std::pair<std::string, std::string>> reportFields(const SupportSession& session,
                                                                        const std::string& requestKey,
                                                                        const std::optional<Json>& site = std::nullopt) {
        // Positions matter: the test of the session checks overwrites entry 0 as the csrf and
        // entry 2 as the start mark. The request key comes as its own argument, apart from the
        // session, so that a resubmission can pair an old key with a new session's csrf and start
        // mark.
        std::vector<std::pair<std::string, std::string>> fields{
            {"csrf", session.csrf},
            {"request_key", requestKey},
            {"started_at", session.startedAt},
            {"description", "Режим: Smart Adaptive\nНе открывается сайт"},
            {"website", ""},
            {"mode_proof", ""},
            {"client_info", Json{{"platform", "macos"}, {"browser_time", "2026-03-01T10:00:00.000Z"}}.dump()}};
        // Without a site check the field is left out altogether rather than sent empty.
        if (site) {
            fields.emplace_back("site_diagnostic", site->dump());
        }
        return fields;
    }
    // The cookie's csrf is passed apart from the body, which has its own copy, so a test can make
    // the two differ. Without a grant the submission is anonymous.
    Answer submit(const std::string& body, const std::string& cookieCsrf,
                  const std::optional<std::string>& grant = std::nullopt) {
        httplib::Headers headers{{"Cookie", "vaziz_feedback_csrf=" + cookieCsrf}};
        if (grant) {
            headers.emplace("Authorization", "Bearer " + *grant);
        }
        return client.post(kSubmit, body, kFormType, headers);
    }
    // The events go into the envelope as given, without a look at their shape, so a caller can
    // include entries that are not events at all, such as a bare number.
    Answer postEvents(const SupportSession& session, const Json& events, const std::optional<std::string>& grant = std::nullopt) {
        httplib::Headers headers = session.speedHeaders();
        if (grant) {
            headers.emplace("Authorization", "Bearer " + *grant);
        }
        return client.post(kEvents, Json{{"schema", 1}, {"events", events}}.dump(), "application/json", headers);
    }
    // The id's prefix tells where a report came from: "e:" for one made from a failure event, "f:"
    // for one made from the form.
    std::vector<SupportReport> storedReports(const std::string& prefix) {
        std::vector<SupportReport> kept;
        for (auto& report : fixture.supportStore().reports({}, std::nullopt, 1000)) {
            if (report.id.starts_with(prefix)) {
                kept.push_back(std::move(report));
            }
        }
        return kept;
    }

    // The client is built from the fixture, and members are constructed in declaration order, so
    // the fixture has to stay first. It is also destroyed last, after the client that uses it.
    ServiceFixture fixture;
    test::ServiceClient client{fixture};
};

// The page read here and the session opened after it come from separate loads: the first serves
// the checks of type and field order, the second those of the values.
TEST_F(SupportApiTest, TheFormPageOpensASessionTheAppAccepts) {
    const Answer page = client.get(kForm);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    const SupportSession session = test::openSupportSession(client);
    EXPECT_TRUE(std::regex_match(session.csrf, std::regex("[a-zA-Z0-9_-]{32,128}"))) << session.csrf;
    // The session endpoints compare the cookie with the csrf header, so a page that set the two
    // differently would lock its own user out.
    EXPECT_EQ(session.cookie, session.csrf);
    EXPECT_TRUE(std::regex_match(session.requestKey, std::regex("[a-f0-9]{32}")));
    EXPECT_TRUE(std::regex_match(session.startedAt, std::regex("[0-9]{10}")));
    // The start mark is in whole seconds: the clock's milliseconds are divided as integers, so
    // 1772359200999 would give 1772359200.
    EXPECT_EQ(std::stoll(session.startedAt), millisOf(fixture.clock().now()) / 1000);
    // The app takes the first match of each field: the hidden ones come first, in this order.
    EXPECT_LT(page.body.find("name=\"csrf\""), page.body.find("name=\"request_key\""));
    // find() gives npos, the largest value, for a missing field. A page without request_key would
    // pass the comparison above but fail this one, since npos is below nothing.
    EXPECT_LT(page.body.find("name=\"request_key\""), page.body.find("name=\"started_at\""));
    EXPECT_NE(test::openSupportSession(client).csrf, session.csrf) << "a session per page";
}

// Uploads, downloads, events and measurements share one rule: one csrf cookie, a header equal to
// it, and a session that still lives. The bodies sent are acceptable ones, so the status depends
// on the headers.
TEST_F(SupportApiTest, SessionEndpointsNeedTheCookieEqualToTheHeaderOfALiveSession) {
    const SupportSession session = test::openSupportSession(client);
    // 32 random bytes make at least 43 characters of base64url, within the 32 to 128 a csrf may
    // have, so a refusal is not due to the length.
    const std::string unknown = codec::base64Url(codec::randomBytes(32));
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    // With the cookie given twice the first copy is the right one, and the request is still
    // refused, so taking the first match would not be enough. Among other cookies the name must be
    // found wherever it stands.
    const std::vector<Case> cases{
        {"the app's headers", session.speedHeaders(), 200},
        {"another cookie", {{"Cookie", "vaziz_feedback_csrf=" + unknown}, {"X-Vaziz-Speed-CSRF", session.csrf}}, 403},
        {"no header", {{"Cookie", "vaziz_feedback_csrf=" + session.csrf}}, 403},
        {"no cookie", {{"X-Vaziz-Speed-CSRF", session.csrf}}, 403},
        {"an unknown csrf in both", {{"Cookie", "vaziz_feedback_csrf=" + unknown}, {"X-Vaziz-Speed-CSRF", unknown}}, 403},
        {"the cookie twice", {{"Cookie", "vaziz_feedback_csrf=" + session.csrf + "; vaziz_feedback_csrf=" + unknown},
                              {"X-Vaziz-Speed-CSRF", session.csrf}}, 403},
        {"among other cookies", {{"Cookie", "a=1; vaziz_feedback_csrf=" + session.csrf + "; b=2"},
                                 {"X-Vaziz-Speed-CSRF", session.csrf}}, 200},
    };
    // The same measurement id serves for all cases, which does no harm because a repeated id is
    // confirmed again with 200.
    const std::string id = codec::randomId();
    for (const auto& [name, headers, status] : cases) {
        EXPECT_EQ(client.get(kDownload, headers).status, status) << name;
        EXPECT_EQ(client.post(kUpload, "x", "application/octet-stream", headers).status, status) << name;
        EXPECT_EQ(client.post(kEvents, R"({"schema":1,"events":[]})", "application/json", headers).status, status) << name;
        EXPECT_EQ(client.post(kMeasurements, measurement(id).dump(), "application/json", headers).status, status) << name;
    }
    EXPECT_EQ(client.get("/support/ping?n=1700000000000000").status, 200) << "ping needs nothing";

    // The request at 59 minutes passes and the one at exactly 60 does not, so the hour's end is
    // already outside the session. Using the session at 59 minutes did not extend it.
    fixture.clock().advance(59min);
    EXPECT_EQ(client.get(kDownload, session.speedHeaders()).status, 200);
    fixture.clock().advance(1min);
    EXPECT_EQ(client.get(kDownload, session.speedHeaders()).status, 403) << "a session lives an hour";
}

// The sizes are fixed numbers because a speed is worked out from bytes over time: 2097152 bytes is
// 2 MiB down, and 1048576 is 1 MiB up.
TEST_F(SupportApiTest, TheSpeedTransfersHaveTheirSizes) {
    const SupportSession session = test::openSupportSession(client);
    const Answer download = client.get(kDownload + "?n=1700000000000000-0", session.speedHeaders());
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.contentType, "application/octet-stream");
    EXPECT_EQ(download.body.size(), 2097152u);

    // This is exactly the largest body taken. The check further down sends one byte more and gets
    // 413, so the limit itself is inside the range.
    const Answer upload = client.post(kUpload + "?n=1-0", std::string(1048576, 'u'), "application/octet-stream",
                                      session.speedHeaders());
    EXPECT_EQ(upload.status, 200);
    EXPECT_EQ(upload.body, "ok");
    EXPECT_EQ(client.post(kUpload, std::string(1048577, 'u'), "application/octet-stream", session.speedHeaders()).status, 413)
        << "an upload over 1 MiB";
    // The session is good and the body small, so the content type alone leads to the refusal.
    EXPECT_EQ(client.post(kUpload, "x", "text/plain", session.speedHeaders()).status, 415);
}

// The receipt lists the ids a sender may drop from its queue, so it must name resent records too,
// although the store keeps them once.
TEST_F(SupportApiTest, EventReceiptsAcknowledgeEachRecordWithAnIdOnce) {
    const SupportSession session = test::openSupportSession(client);
    const std::string a = codec::randomId();
    const std::string b = codec::randomId();
    Json forty = Json::array();
    Json fortyIds = Json::array();
    for (int i = 0; i < 40; ++i) {
        forty.push_back(event(codec::randomId()));
        fortyIds.push_back(forty.back()["id"]);
    }
    struct Case {
        const char* name;
        Json events;
        int status;
        Json ids;
        long stored;  // events kept after the call
    };
    // The stored counts run on from case to case. Forty records give 40; forty-one are refused
    // whole, so `a` is not kept; two resent ones and `a` give 41; `b` gives 42, and the last two
    // cases add nothing. Of the records without a usable id, one has none, one is in capitals, one
    // is a character short, one is a bare number and one has a number as its id. They are left out
    // of the receipt without spoiling the batch.
    const std::vector<Case> cases{
        {"forty records", forty, 200, fortyIds, 40},
        {"forty-one records", [&] { Json more = forty; more.push_back(event(a)); return more; }(), 400, nullptr, 40},
        {"resent ids and a new one", Json::array({forty[0], forty[1], event(a)}), 200,
         Json::array({forty[0]["id"], forty[1]["id"], a}), 41},
        {"records without a usable id",
         Json::array({Json{{"event", "appStart"}}, event("ABCDEF0123456789ABCDEF0123456789"), event(b.substr(1)), Json(7),
                      Json{{"id", 12}}, event(b)}),
         200, Json::array({b}), 42},
        {"an id twice in one batch", Json::array({event(a), event(a)}), 200, Json::array({a}), 42},
        {"none", Json::array(), 200, Json::array(), 42},
    };
    for (const auto& [name, events, status, ids, stored] : cases) {
        const Answer receipt = postEvents(session, events);
        EXPECT_EQ(receipt.status, status) << name;
        // A refused batch has no ids to compare, which is why its case holds nullptr there, but
        // its stored count is still checked below.
        if (status == 200) {
            EXPECT_EQ(receipt.json(), (Json{{"saved", true}, {"ids", ids}})) << name;
            EXPECT_LE(receipt.body.size(), 8192u) << "the app's receipt cap";
        }
        EXPECT_EQ(fixture.supportStore().eventCount(), stored) << name;
    }
    const auto headers = session.speedHeaders();
    // Another schema number and a missing list are both refused, while the empty list above was
    // accepted: the list has to be present even when there is nothing to send.
    EXPECT_EQ(client.post(kEvents, Json{{"schema", 2}, {"events", Json::array()}}.dump(), "application/json", headers).status, 400);
    EXPECT_EQ(client.post(kEvents, R"({"schema":1})", "application/json", headers).status, 400);
}

// A grant decides who owns an event, not whether it is taken: with a bad grant or none the upload
// still answers 200 and the event is kept without an owner.
TEST_F(SupportApiTest, EventsBelongToTheHolderOfAValidGrantAndFailuresBecomeReports) {
    const SupportSession session = test::openSupportSession(client);
    const std::string userId = fixture.activateUser();
    const std::string grant = fixture.service().tokens().grant(userId, 1);
    const std::string revokedId = fixture.activateUser();
    fixture.revoke(revokedId);

    const std::string owned = codec::randomId();
    const std::string forged = codec::randomId();
    const std::string revoked = codec::randomId();
    const std::string anonymous = codec::randomId();
    // These fields come back in the report's text: the action in its title and first line, the
    // stage in the second, and the kind with the cause type in brackets in the third.
    Json failure = event(owned, "operationFailed");
    failure["action"] = "toggle";
    failure["failure_stage"] = "coreStart";
    failure["error_kind"] = "network";
    failure["cause_type"] = "GrpcError";
    EXPECT_EQ(postEvents(session, Json::array({failure}), grant).status, 200);
    std::string forgedGrant = grant;
    // The replacement must differ from what was there, so an 'A' becomes 'B' and anything else
    // becomes 'A'.
    forgedGrant.back() = forgedGrant.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(postEvents(session, Json::array({event(forged)}), forgedGrant).status, 200);
    // This grant is made after the revocation and is otherwise like the valid one, so it is the
    // user's state that keeps the event from having an owner.
    EXPECT_EQ(postEvents(session, Json::array({event(revoked)}), fixture.service().tokens().grant(revokedId, 1)).status, 200);
    EXPECT_EQ(postEvents(session, Json::array({event(anonymous, "operationFailed")})).status, 200);
    // The resend carries no grant, and the checks below still find the first sender as owner of
    // both event and report, so a repeat does not undo ownership.
    EXPECT_EQ(postEvents(session, Json::array({failure})).status, 200) << "resent";

    auto& store = fixture.supportStore();
    EXPECT_EQ(store.eventOwner(owned), userId);
    EXPECT_EQ(store.eventOwner(forged), std::nullopt);
    EXPECT_EQ(store.eventOwner(revoked), std::nullopt);
    EXPECT_EQ(store.eventOwner(anonymous), std::nullopt);

    // The two come from the owned and the anonymous failure. The forged and revoked events are
    // plain appStart ones, which make no report.
    const auto reports = storedReports("e:");
    ASSERT_EQ(reports.size(), 2u) << "one per failure event, resent or not";
    // The report's id is "e:" followed by the event's id, so a resent event leads to the report
    // that already exists. The assertion after it stops the test before a missing report is
    // dereferenced.
    const auto report = store.report("e:" + owned);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, "error");
    EXPECT_EQ(report->reporterId, userId);
    EXPECT_EQ(report->title, "Сбой операции «toggle»");
    EXPECT_EQ(report->description, "Действие: toggle\nЭтап: coreStart\nОшибка: network (GrpcError)\n"
                                   "Время события: 2026-03-01T10:00:00.000Z");
    // The details are kept as JSON text. Their first section holds the event's data with the
    // installation id taken out, while fields useful for diagnosis, such as the failure stage,
    // remain.
    const Json details = Json::parse(*report->details);
    EXPECT_EQ(details["redacted"], true);
    EXPECT_FALSE(details["sections"][0]["data"].contains("installation_id"));
    EXPECT_EQ(details["sections"][0]["data"]["failure_stage"], "coreStart");
    EXPECT_EQ(store.report("e:" + anonymous)->reporterId, std::nullopt);
}

// A client that lost its receipt sends the record again, so a repeat must get the same answer as
// the first send without a second row.
TEST_F(SupportApiTest, MeasurementsAreStoredOnceAndConfirmedById) {
    const SupportSession session = test::openSupportSession(client);
    const std::string id = codec::randomId();
    const auto post = [&](const Json& record) {
        return client.post(kMeasurements, record.dump(), "application/json", session.speedHeaders());
    };
    // Both rounds use one id, but measurement() draws another installation id each time, so the
    // single stored row shows that records are matched by id and not by content.
    for (int i = 0; i < 2; ++i) {
        const Answer receipt = post(measurement(id));
        EXPECT_EQ(receipt.status, 200);
        EXPECT_EQ(receipt.json(), (Json{{"saved", true}, {"id", id}}));
        EXPECT_LE(receipt.body.size(), 1024u) << "the app's receipt cap";
    }
    EXPECT_EQ(fixture.supportStore().measurementCount(), 1);

    // A record the checks refuse still clears the app's queue, which would stall behind it.
    Json odd = measurement(codec::randomId());
    odd["duration_ms"] = 180001;
    // The count rises from 1 to 2, so the record is really kept and not merely acknowledged.
    EXPECT_EQ(post(odd).json()["id"], odd["id"]);
    EXPECT_EQ(fixture.supportStore().measurementCount(), 2);

    // Here there is no usable id, either missing, malformed or a number, so no receipt could name
    // the record and the answer is 400 instead.
    for (const Json& refused : {Json{{"schema", 1}}, Json{{"id", "ABC"}}, Json{{"id", 5}}}) {
        EXPECT_EQ(post(refused).status, 400) << refused;
    }
}

// Each refused case spoils one thing and leaves the others right, so its 403 can be traced to that
// one.
TEST_F(SupportApiTest, ASubmissionNeedsTheCookieTheCsrfTheStartMarkAndAnIssuedRequestKey) {
    const SupportSession session = test::openSupportSession(client);
    const SupportSession other = test::openSupportSession(client);
    const std::string unknown = codec::base64Url(codec::randomBytes(32));
    // The overwritten entries 0 and 2 are the csrf and the start mark, by the order reportFields()
    // builds them in.
    const auto body = [&](const std::string& csrf, const std::string& key, const std::string& started) {
        auto fields = reportFields(session, key);
        fields[0].second = csrf;
        fields[2].second = started;
        return formBody(fields);
    };
    struct Case {
        const char* name;
        std::string body;
        std::string cookie;
        int status;
    };
    // The first case uses the csrf of another live session, so the mismatch alone is refused. The
    // false start mark has the ten digits of a real one. The last case passes: a request key must
    // have been issued by some page, but it is not tied to the session of that page.
    const std::vector<Case> cases{
        {"a cookie differing from the form", body(session.csrf, session.requestKey, session.startedAt), other.csrf, 403},
        {"another session's start mark", body(session.csrf, session.requestKey, "1000000000"), session.csrf, 403},
        {"an unknown csrf in the form and the cookie", body(unknown, session.requestKey, session.startedAt), unknown, 403},
        {"a request key no page issued", body(session.csrf, codec::randomId(), session.startedAt), session.csrf, 403},
        {"another session's request key", body(session.csrf, other.requestKey, session.startedAt), session.csrf, 200},
    };
    for (const auto& [name, sent, cookie, status] : cases) {
        EXPECT_EQ(submit(sent, cookie).status, status) << name;
    }
    // The session's own request key is still unused and is kept for a day, so after one hour it is
    // the session that has run out.
    fixture.clock().advance(1h);
    EXPECT_EQ(submit(body(session.csrf, session.requestKey, session.startedAt), session.csrf).status, 403)
        << "an expired session";
}

// The request key identifies a report across sessions. The steps run at 0, 2 and 24 hours: first
// send, resend from a new page, and a send after the key has expired.
TEST_F(SupportApiTest, AResubmissionWithTheFirstRequestKeyInANewSessionMakesOneReport) {
    const std::string userId = fixture.activateUser();
    const std::string grant = fixture.service().tokens().grant(userId, 1);
    const Json site = siteCheck();
    const SupportSession first = test::openSupportSession(client);
    const Answer confirmed = submit(formBody(reportFields(first, first.requestKey, site)), first.csrf, grant);
    EXPECT_TRUE(confirms(confirmed)) << confirmed.status << confirmed.body;
    EXPECT_TRUE(confirmsSiteCheck(confirmed, site["id"]));

    // The confirmation was lost; the app tries again later with a fresh session.
    fixture.clock().advance(2h);
    const SupportSession second = test::openSupportSession(client);
    // The csrf, cookie and start mark are the second session's, as the first one is past its hour;
    // the request key is still the first one's, and it ties this send to the report already made.
    const Answer again = submit(formBody(reportFields(second, first.requestKey, site)), second.csrf, grant);
    EXPECT_TRUE(confirms(again));
    EXPECT_TRUE(confirmsSiteCheck(again, site["id"]));
    const auto reports = storedReports("f:");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(std::regex_match(reports[0].id, std::regex("f:[a-f0-9]{12}")));
    EXPECT_EQ(reports[0].reporterId, userId);
    EXPECT_EQ(reports[0].title, "Проверка сайта example.org");
    // The confirmation of the resend names the report kept from the first send, not a new one.
    EXPECT_NE(again.body.find(reports[0].id), std::string::npos);

    // The second session's key has not been used yet, so this makes a second report. It has no
    // site check, and the page must then not carry the tag at all.
    const Answer plain = submit(formBody(reportFields(second, second.requestKey)), second.csrf);
    EXPECT_TRUE(confirms(plain));
    EXPECT_EQ(plain.body.find("quil-site-diagnostic-id"), std::string::npos);
    EXPECT_EQ(storedReports("f:").size(), 2u);

    // 2 h and 22 h make exactly 24 h since the first page was opened, and the key is refused at
    // that point, so the resend at 2 h did not prolong it. The fresh session keeps its own expiry
    // out of the result.
    fixture.clock().advance(22h);
    const SupportSession late = test::openSupportSession(client);
    EXPECT_EQ(submit(formBody(reportFields(late, first.requestKey, site)), late.csrf).status, 403)
        << "a request key is kept a day";
}

// All cases send the same live session and request key, so what differs is the content or its
// type.
TEST_F(SupportApiTest, ASubmissionWithUnusableContentIsRefused) {
    const SupportSession session = test::openSupportSession(client);
    // A field already in the form has its value replaced, and one that is not, such as
    // site_diagnostic, is appended. This never yields a name twice, so the duplicate case adds its
    // second description as raw text.
    const auto with = [&](const std::string& name, const std::string& value) {
        auto fields = reportFields(session, session.requestKey);
        bool replaced = false;
        for (auto& field : fields) {
            if (field.first == name) {
                field.second = value;
                replaced = true;
            }
        }
        if (!replaced) {
            fields.emplace_back(name, value);
        }
        return formBody(fields);
    };
    // An empty array wrapped 20 times makes 21 nested arrays, and the object that holds them in
    // client_info makes 22 levels.
    Json deep = Json::array();
    for (int i = 0; i < 20; ++i) {
        deep = Json::array({deep});
    }
    Json noId = siteCheck();
    noId.erase("id");
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        int status;
    };
    // Lengths are tested on both sides of the limit: 2001 characters fail and 2000 pass. The
    // oversized description has 131073 bytes, one more than 128 KiB, and gets 413 rather than the
    // 400 of a long description, so the body's size is judged first. The broken escape sits in a
    // field the form does not have and still spoils the submission.
    const std::vector<Case> cases{
        {"not a form", with("description", "Нет связи"), "application/json", 415},
        {"an empty description", with("description", "  \n "), kFormType, 400},
        {"a description past 2000 characters", with("description", std::string(2001, 'a')), kFormType, 400},
        {"client information that is not JSON", with("client_info", "{"), kFormType, 400},
        {"client information nested too deep", with("client_info", Json{{"deep", deep}}.dump()), kFormType, 400},
        {"a site check without an id", with("site_diagnostic", noId.dump()), kFormType, 400},
        {"a field given twice", with("description", "x") + "&description=y", kFormType, 400},
        {"a broken escape", with("description", "x") + "&other=%4", kFormType, 400},
        {"a body over 128 KiB", with("description", std::string(131073, 'a')), kFormType, 413},
        // Last: it makes the request key's report, which later sends of the key would confirm.
        {"a description of 2000 characters", with("description", std::string(2000, 'a')), kFormType, 200},
    };
    // submit() would fix the content type to the form's, so the request is posted directly here.
    for (const auto& [name, body, type, status] : cases) {
        const Answer answer = client.post(kSubmit, body, type, {{"Cookie", "vaziz_feedback_csrf=" + session.csrf}});
        EXPECT_EQ(answer.status, status) << name;
    }
}

}  // namespace
}  // namespace quil::service
