/*
 * Drives the diagnostics upload client end to end against a loopback TLS server with scripted
 * replies, and checks what goes over the wire and how each upload ends. An accepted upload is two
 * requests: a GET of the form page, which supplies the csrf and its cookie, then a POST of the
 * event batch whose receipt names the acknowledged ids. The fixture scripts a good answer for both
 * paths and an empty access record, and each test replaces just the part it is about. Results are
 * flattened to one string, so acknowledged ids and errors can share a table column.
 */
#include "app/quil/data/diagnostics_io.h"

#include "app/core/events/app_log_journal.h"
#include "app/core/events/app_log_service.h"
#include "app/core/http/http_error.h"
#include "app/quil/data/measurement_journal.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/support_form.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <optional>
#include <string>
#include <vector>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::jsonReply;
using test::ScriptedReply;
using test::supportCsrfCookie;
using test::supportForm;
using test::supportFormPage;
using test::TestOrigin;
using test::validSupportForm;

const QString kHost = QStringLiteral("api.quilvpn.example");
const QString kAccessChannel = QString::fromLatin1(NativeAccessStorage::kChannel);
// kGrant below is built from this constant, so it has to stay first: objects within one file are
// initialised in the order they are written.
const std::string kUser = "0123456789abcdef0123456789abcdef";
const std::string kGrant = kUser + ".42.GrantTailGrantTailGrantTailGrantTailGrant_-";
const std::string& kCsrf = test::kSupportCsrf;
const std::string& kRequestKey = test::kSupportRequestKey;
const std::string& kStartedAt = test::kSupportStartedAt;
const std::string kFormPath = "/support/";
const std::string kEventsPath = "/support/app-events";

// These four sentences are compared as bare messages, because outcomeOf() adds no kind to a
// DiagnosticsException. The two constants after them come from other errors, so the kind prefix is
// part of the expected text.
const QString kPreparation = QStringLiteral("Не удалось подготовить проверку. Попробуйте позже.");
const QString kBusy = QStringLiteral("Сервер проверки занят. Повторите чуть позже.");
const QString kRefused = QStringLiteral("Сервер не принял запрос. Попробуйте позже.");
const QString kUnreadable = QStringLiteral("Не удалось прочитать ответ сервера.");
const QString kUnavailable = QStringLiteral("StateError: Log upload unavailable");
const QString kInvalidReceipt = QStringLiteral("FormatException: Invalid receipt");

// The ids are passed through unchecked, so a test can also acknowledge a record that was never
// sent, or the same one twice.
ScriptedReply receipt(const Json& ids, bool saved = true) {
    return jsonReply(Json{{"ids", ids}, {"saved", saved}}.dump());
}

// Pads with zeros to 32 lowercase hex digits: 10 becomes thirty-one zeros and an "a". The fixed
// width makes text order agree with numeric order, which keeps the sorted lists in outcomeOf() and
// idsOutcome() readable.
std::string eventId(int n) {
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')).toStdString();
}

// Ids run from 0 to count - 1, so for a batch of 5 the first id outside it is eventId(5). A count
// of 0 gives the empty batch.
std::vector<Json> events(int count) {
    std::vector<Json> batch;
    for (int i = 0; i < count; ++i) {
        batch.push_back(Json{{"schema", 1}, {"id", eventId(i)}, {"event", "appStart"}});
    }
    return batch;
}

// The grant begins with the same 32 characters as user_id. Tests that need a session that does not
// decode change a copy of this one.
Json storedSession() {
    return Json{{"user_id", kUser}, {"grant", kGrant}, {"ready", false}, {"merid", false}};
}

// How an upload ended: the sorted acknowledged ids, or the error's sentence (a DiagnosticsException
// as its bare message, anything else as "Kind: message").
std::string outcomeOf(const SharedFuture<QSet<QString>>& future) {
    // A set has no fixed order, so the ids are sorted before they are joined. An empty receipt
    // yields just "ids:", which differs from every error text and so still reads as a success.
    try {
        QStringList ids = test::waitReady(future).values();
        ids.sort();
        return "ids:" + ids.join(QLatin1Char(',')).toStdString();
    } catch (const DiagnosticsException& error) {
        return error.message().toStdString();
    } catch (const AppError& error) {
        return error.toString().toStdString();
    }
}

// Builds the text that outcomeOf() gives for a success with these ids. Numbers may come in any
// order but each only once, since repeats are not merged here while the client's result is a set:
// a receipt naming id 1 twice is expected as idsOutcome({1}).
std::string idsOutcome(std::vector<int> numbers) {
    QStringList ids;
    for (int n : numbers) {
        ids.push_back(QString::fromStdString(eventId(n)));
    }
    ids.sort();
    return "ids:" + ids.join(QLatin1Char(',')).toStdString();
}

// The support endpoints on a loopback TLS origin under the service's name, the access record on
// a scripted native side. Every log line of a test is checked for the grant and the csrf.
class HttpDiagnosticsBackendTest : public ::testing::Test {
protected:
    // The defaults let an upload succeed: no stored access record, an acceptable form page, and a
    // receipt that acknowledges nothing. A test that does not touch these therefore expects
    // idsOutcome({}).
    void SetUp() override {
        host.answer(kAccessChannel, QStringLiteral("load"), nullptr);
        origin.script(kFormPath, validSupportForm());
        origin.script(kEventsPath, receipt(Json::array()));
    }
    void TearDown() override {
        // Both the message and the attached error are searched, since a secret could reach the log
        // through either one. substr(33) drops the 32-character user id and the dot after it, so
        // the search is for "42.GrantTail..." and a log line holding just the user id does not
        // fail the test.
        for (const auto& record : log.records()) {
            const QString text = record.message + (record.error ? record.error->toString() : QString());
            EXPECT_FALSE(text.contains(QString::fromStdString(kGrant.substr(33)))) << text.toStdString();
            EXPECT_FALSE(text.contains(QString::fromStdString(kCsrf))) << text.toStdString();
        }
    }

    // Also called from the initialiser of the backend member, so it may use only members declared
    // before that one. With nativeSide false the access storage stays empty, which stands for a
    // host that has no native side.
    HttpDiagnosticsBackend::Dependencies dependencies(bool nativeSide = true) {
        std::optional<NativeAccessStorage> access;
        if (nativeSide) {
            access.emplace(MethodChannel(kAccessChannel, host, clock));
        }
        return test::supportClientDependencies(origin, kHost, clock, std::move(access));
    }

    void storeRecord(const Json& record) {
        // The earlier answer to "load" is dropped first, so the new record takes the place of the
        // one from SetUp() or from the previous table row. The channel hands over the record as
        // JSON text, not as an object, hence the dump().
        host.forget(kAccessChannel, QStringLiteral("load"));
        host.answer(kAccessChannel, QStringLiteral("load"), record.dump());
    }

    // Starts the upload and returns without waiting, so a test can act while it is in flight.
    // uploadOutcome() is the form that waits for the end.
    SharedFuture<QSet<QString>> upload(std::vector<Json> batch = events(1)) {
        return test::startTask(backend.uploadAppEvents(std::move(batch)));
    }
    std::string uploadOutcome(std::vector<Json> batch = events(1)) { return outcomeOf(upload(std::move(batch))); }

    int posts() const { return origin.hits(kEventsPath); }
    // Requests are kept in order of arrival, so overwriting the result on each match leaves the
    // latest one. It is empty when nothing has reached the events path, which callers must check
    // or rule out before they dereference it.
    std::optional<test::ReceivedRequest> lastPost() const {
        std::optional<test::ReceivedRequest> found;
        for (const auto& request : origin.requests()) {
            if (request.path == kEventsPath) {
                found = request;
            }
        }
        return found;
    }

    test::LogCapture log;
    FakeClock clock;
    test::FakeNativeHost host{clock};
    // The server name has to equal kHost, because that is the host the clients built by
    // dependencies() are given.
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    // Declared last because dependencies() reads origin, host and clock, which must already exist.
    // It is also destroyed first, while the objects it refers to are still alive.
    HttpDiagnosticsBackend backend{dependencies()};
};

// An upload goes out only if the first csrf field equals the value of the first csrf cookie and
// all fields have the right shape. The csrf rows pin both edges of its length: 32 and 128
// characters pass, 31 and 129 do not. The request key needs 32 lowercase hex digits and the start
// mark exactly ten ASCII digits; the row with other digits guards against a check that accepts any
// Unicode digit, and the line break row against a pattern whose end anchor tolerates a trailing
// newline.
TEST_F(HttpDiagnosticsBackendTest, FormPages) {
    const std::string csrf128(128, 'a');
    const struct {
        const char* name;
        ScriptedReply reply;
        bool accepted;
    } cases[] = {
        {"well formed", validSupportForm(), true},
        {"csrf of 128 characters", supportForm({supportCsrfCookie(csrf128)}, supportFormPage(csrf128)), true},
        {"the first of two csrf fields counts", supportForm({supportCsrfCookie(kCsrf)}, supportFormPage(kCsrf) + supportFormPage("other" + kCsrf)), true},
        {"the first of two cookies counts", supportForm({supportCsrfCookie(kCsrf), supportCsrfCookie("x" + kCsrf)}, supportFormPage(kCsrf)), true},
        {"another cookie first", supportForm({"session=abc; Path=/", supportCsrfCookie(kCsrf)}, supportFormPage(kCsrf)), true},
        {"cookie missing", supportForm({}, supportFormPage(kCsrf)), false},
        {"cookie different", supportForm({supportCsrfCookie("x" + kCsrf)}, supportFormPage(kCsrf)), false},
        {"a later cookie of the right value", supportForm({supportCsrfCookie("x" + kCsrf), supportCsrfCookie(kCsrf)}, supportFormPage(kCsrf)), false},
        {"csrf of 31 characters", supportForm({supportCsrfCookie(kCsrf.substr(1))}, supportFormPage(kCsrf.substr(1))), false},
        {"csrf of 129 characters", supportForm({supportCsrfCookie(csrf128 + "a")}, supportFormPage(csrf128 + "a")), false},
        {"csrf with a dot", supportForm({supportCsrfCookie(kCsrf + ".")}, supportFormPage(kCsrf + ".")), false},
        {"request key in capitals", supportForm({supportCsrfCookie(kCsrf)}, supportFormPage(kCsrf, "00112233445566778899AABBCCDDEEFF")), false},
        {"request key of 31 digits", supportForm({supportCsrfCookie(kCsrf)}, supportFormPage(kCsrf, kRequestKey.substr(1))), false},
        {"start mark of 9 digits", supportForm({supportCsrfCookie(kCsrf)}, supportFormPage(kCsrf, kRequestKey, "176722560")), false},
        {"start mark of 11 digits", supportForm({supportCsrfCookie(kCsrf)}, supportFormPage(kCsrf, kRequestKey, "17672256000")), false},
        {"start mark of other digits", supportForm({supportCsrfCookie(kCsrf)}, supportFormPage(kCsrf, kRequestKey, "١٧٦٧٢٢٥٦٠٠")), false},
        {"start mark with a line break", supportForm({supportCsrfCookie(kCsrf)}, supportFormPage(kCsrf, kRequestKey, kStartedAt + "\n")), false},
        {"no fields", supportForm({supportCsrfCookie(kCsrf)}, "<html></html>"), false},
    };
    for (const auto& c : cases) {
        origin.script(kFormPath, c.reply);
        // The counter runs over the whole test, so each row compares the difference. A refused
        // page must leave it unchanged, which shows that the client stops before the POST and does
        // not merely report an error afterwards.
        const int before = posts();
        EXPECT_EQ(uploadOutcome(), c.accepted ? idsOutcome({}) : kPreparation.toStdString()) << c.name;
        EXPECT_EQ(posts() - before, c.accepted ? 1 : 0) << c.name;
    }
}

// The 429 row for the upload carries a body that would be a valid receipt, so it shows that the
// status is judged before the body. The 204 row shows that a success status without a page is
// refused too.
TEST_F(HttpDiagnosticsBackendTest, StatusesAreSentencesAndRedirectsAreNotFollowed) {
    const struct {
        const char* name;
        std::string path;
        ScriptedReply reply;
        QString expected;
    } cases[] = {
        {"form page 302", kFormPath, ScriptedReply::redirect(302, "/elsewhere"), kRefused},
        {"form page 429", kFormPath, ScriptedReply::withStatus(429), kBusy},
        {"form page 500", kFormPath, ScriptedReply::withStatus(500), kRefused},
        {"form page 204", kFormPath, ScriptedReply::withStatus(204), kRefused},
        {"upload 302", kEventsPath, ScriptedReply::redirect(302, "/elsewhere"), kRefused},
        {"upload 429", kEventsPath, ScriptedReply::withStatus(429, R"({"ids":[],"saved":true})"), kBusy},
        {"upload 500", kEventsPath, ScriptedReply::withStatus(500), kRefused},
    };
    for (const auto& c : cases) {
        // Both paths go back to good answers before one is replaced; otherwise a failing form page
        // from an earlier row would hide the upload rows that follow.
        origin.script(kFormPath, validSupportForm());
        origin.script(kEventsPath, receipt(Json::array()));
        origin.script(c.path, c.reply);
        EXPECT_EQ(uploadOutcome(), c.expected.toStdString()) << c.name;
    }
    EXPECT_EQ(origin.hits("/elsewhere"), 0);
}

TEST_F(HttpDiagnosticsBackendTest, ReplyBodiesAreCappedAndStrictUtf8) {
    // The page is padded with a comment to an exact length.
    const auto pageOf = [](std::size_t size) {
        std::string body = supportFormPage(kCsrf) + "<!--";
        body += std::string(size - body.size() - 3, 'x') + "-->";
        return body;
    };
    origin.script(kFormPath, supportForm({supportCsrfCookie(kCsrf)}, pageOf(HttpDiagnosticsBackend::kMostReplyBytes)));
    EXPECT_EQ(uploadOutcome(), idsOutcome({})) << "1048576 bytes are read";
    origin.script(kFormPath, supportForm({supportCsrfCookie(kCsrf)}, pageOf(HttpDiagnosticsBackend::kMostReplyBytes + 1)));
    EXPECT_EQ(uploadOutcome(), kUnreadable.toStdString());
    // The byte 0xff cannot occur in UTF-8. It stands after all the fields, so the page would pass
    // if the client read only the part it needs or replaced bad bytes.
    origin.script(kFormPath, supportForm({supportCsrfCookie(kCsrf)}, supportFormPage(kCsrf) + "\xff"));
    EXPECT_EQ(uploadOutcome(), "FormatException: Support reply is not UTF-8");
}

TEST_F(HttpDiagnosticsBackendTest, WhatTheRequestsCarry) {
    storeRecord(Json{{"schema", 1}, {"revoked", false}, {"session", storedSession()}});
    const auto batch = events(2);
    EXPECT_EQ(uploadOutcome(batch), idsOutcome({}));

    // The order is part of the check: the form page comes first, because the POST needs its csrf.
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& get = requests[0];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.path, kFormPath);
    EXPECT_EQ(get.header("accept-encoding"), "identity");
    EXPECT_EQ(get.header("user-agent"), "QuilVPN/0.1");
    EXPECT_EQ(get.header("authorization"), std::nullopt) << "never on the form page";

    const auto& post = requests[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, kEventsPath);
    EXPECT_EQ(post.header("accept-encoding"), "identity");
    EXPECT_EQ(post.header("user-agent"), "QuilVPN/0.1");
    // The csrf travels twice, as cookie and as header. The cookie header is compared whole, so any
    // additional cookie or attribute sent back would fail here.
    EXPECT_EQ(post.header("cookie"), "vaziz_feedback_csrf=" + kCsrf);
    EXPECT_EQ(post.header("x-vaziz-speed-csrf"), kCsrf);
    EXPECT_EQ(post.header("content-type"), "application/json");
    EXPECT_EQ(post.header("authorization"), "Bearer " + kGrant);
    // The body is compared as text, which works because ordered_json keeps keys in insertion
    // order. The round brackets around the braces are needed: without them the preprocessor would
    // split the macro argument at the commas.
    EXPECT_EQ(post.body, Json({{"schema", 1}, {"events", batch}}).dump());
}

TEST_F(HttpDiagnosticsBackendTest, TheGrantGoesOnlyWithAStoredUnrevokedSession) {
    Json badSession = storedSession();
    // The user id and the number match those in kGrant; just the tail differs, with 5 characters
    // instead of 43. That alone makes the session fail to decode.
    badSession["grant"] = "0123456789abcdef0123456789abcdef.42.short";
    const struct {
        const char* name;
        std::optional<Json> record;  // none: nothing stored
        std::optional<std::string> authorization;
        std::string outcome;
    } cases[] = {
        {"no record", std::nullopt, std::nullopt, idsOutcome({})},
        {"a session", Json{{"revoked", false}, {"session", storedSession()}}, "Bearer " + kGrant, idsOutcome({})},
        {"a session without a revoked entry", Json{{"session", storedSession()}}, "Bearer " + kGrant,
         idsOutcome({})},
        {"a revoked session", Json{{"revoked", true}, {"session", storedSession()}}, std::nullopt, idsOutcome({})},
        {"a record without a session", Json{{"revoked", false}}, std::nullopt, idsOutcome({})},
    };
    for (const auto& c : cases) {
        if (c.record) {
            storeRecord(*c.record);
        } else {
            // The record of the previous row would otherwise still be answered, so "nothing
            // stored" has to be set up explicitly with a null.
            host.forget(kAccessChannel, QStringLiteral("load"));
            host.answer(kAccessChannel, QStringLiteral("load"), nullptr);
        }
        EXPECT_EQ(uploadOutcome(), c.outcome) << c.name;
        const auto post = lastPost();
        ASSERT_TRUE(post) << c.name;
        EXPECT_EQ(post->header("authorization"), c.authorization) << c.name;
    }

    // A record that fails to decode stops the upload before its POST.
    const struct {
        const char* name;
        Json answer;
        std::string outcome;
    } broken[] = {
        {"a session that does not decode", Json{{"session", badSession}}.dump(),
         "FormatException: Invalid activation record"},
        {"a session that is a text", Json{{"session", "x"}}.dump(), "FormatException: Invalid activation record"},
        {"a record that is not JSON", "{\"session\":", "FormatException: Invalid access record"},
    };
    for (const auto& c : broken) {
        host.forget(kAccessChannel, QStringLiteral("load"));
        host.answer(kAccessChannel, QStringLiteral("load"), c.answer);
        const int before = posts();
        EXPECT_EQ(uploadOutcome(), c.outcome) << c.name;
        EXPECT_EQ(posts(), before) << c.name;
    }
}

TEST_F(HttpDiagnosticsBackendTest, AHostWithoutANativeSideSendsNoGrant) {
    HttpDiagnosticsBackend plain(dependencies(false));
    EXPECT_EQ(outcomeOf(test::startTask(plain.uploadAppEvents(events(1)))), idsOutcome({}));
    EXPECT_EQ(lastPost()->header("authorization"), std::nullopt);
    // The fixture's own backend is connected to this channel as well, so the empty list also shows
    // that constructing a client does not load the access record.
    EXPECT_TRUE(host.calls().empty());
}

TEST(CarriesAccessGrantTest, OnlyTheTwoPostsToTheServiceOrigin) {
    const ServiceOrigin origin{QStringLiteral("api.quilvpn.example"), 8443};
    const struct {
        const char* method;
        const char* url;
        bool carries;
    } cases[] = {
        {"POST", "https://api.quilvpn.example:8443/support/submit", true},
        {"POST", "https://api.quilvpn.example:8443/support/app-events", true},
        {"POST", "https://API.quilvpn.example:8443/support/app-events?x=1", true},
        {"GET", "https://api.quilvpn.example:8443/support/submit", false},
        {"PUT", "https://api.quilvpn.example:8443/support/submit", false},
        {"POST", "https://api.quilvpn.example:8443/support/measurements", false},
        {"POST", "https://api.quilvpn.example:8443/support/", false},
        {"POST", "https://api.quilvpn.example:8443/support/submit/", false},
        {"POST", "https://api.quilvpn.example:8443/Support/submit", false},
        {"POST", "https://api.quilvpn.example:8443/support/submit%2F", false},
        {"POST", "http://api.quilvpn.example:8443/support/submit", false},
        {"POST", "https://api.quilvpn.example/support/submit", false},
        {"POST", "https://api.quilvpn.example.evil:8443/support/submit", false},
        {"POST", "https://user@api.quilvpn.example:8443/support/submit", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(carriesAccessGrant(c.method, QUrl(QString::fromLatin1(c.url)), origin), c.carries)
            << c.method << " " << c.url;
    }
    EXPECT_TRUE(carriesAccessGrant("POST", QUrl(QStringLiteral("https://api.quilvpn.example/support/submit")),
                                   ServiceOrigin{QStringLiteral("api.quilvpn.example"), 443}));
}

TEST_F(HttpDiagnosticsBackendTest, Receipts) {
    // A receipt padded with an ignored key to an exact length.
    const auto padded = [](std::size_t size) {
        Json body{{"ids", Json::array({eventId(0)})}, {"saved", true}, {"pad", ""}};
        body["pad"] = std::string(size - body.dump().size(), ' ');
        return body.dump();
    };
    const struct {
        const char* name;
        ScriptedReply reply;
        std::string outcome;
    } cases[] = {
        {"empty ids", receipt(Json::array()), idsOutcome({})},
        {"a repeated id", receipt(Json::array({eventId(1), eventId(1)})), idsOutcome({1})},
        {"3 of 5", receipt(Json::array({eventId(4), eventId(0), eventId(2)})), idsOutcome({0, 2, 4})},
        {"an id outside the batch", receipt(Json::array({eventId(0), eventId(5)})), kInvalidReceipt.toStdString()},
        {"saved false", receipt(Json::array({eventId(0)}), false), kInvalidReceipt.toStdString()},
        {"saved missing", jsonReply(R"({"ids":[]})"), kInvalidReceipt.toStdString()},
        {"saved as 1", jsonReply(R"({"ids":[],"saved":1})"), kInvalidReceipt.toStdString()},
        {"other keys ignored", jsonReply(R"({"saved":true,"ids":[],"at":{"x":[1]}})"), idsOutcome({})},
        {"8192 bytes", jsonReply(padded(8192)), idsOutcome({0})},
        {"8193 bytes", jsonReply(padded(8193)), kUnreadable.toStdString()},
        {"not JSON", jsonReply("saved"), "FormatException: Receipt is not a JSON object"},
        {"a list", jsonReply("[]"), "FormatException: Receipt is not a JSON object"},
        {"a repeated key", jsonReply(R"({"ids":[],"saved":false,"saved":true})"),
         "FormatException: Receipt is not a JSON object"},
        {"ids missing", jsonReply(R"({"saved":true})"), "FormatException: Receipt ids are not a list of texts"},
        {"ids with a number", jsonReply(R"({"ids":[1],"saved":true})"),
         "FormatException: Receipt ids are not a list of texts"},
    };
    for (const auto& c : cases) {
        origin.script(kEventsPath, c.reply);
        EXPECT_EQ(uploadOutcome(events(5)), c.outcome) << c.name;
    }
}

TEST_F(HttpDiagnosticsBackendTest, RefusalsWithoutTraffic) {
    // A batch must hold 1 to 40 records. Both refusals come before the form page is fetched, so
    // the server sees no request at all.
    EXPECT_EQ(uploadOutcome(events(41)), kUnavailable.toStdString());
    EXPECT_EQ(uploadOutcome({}), kUnavailable.toStdString());
    EXPECT_TRUE(origin.requests().empty());

    origin.script(kEventsPath, receipt(Json::array({eventId(39)})));
    EXPECT_EQ(uploadOutcome(events(40)), idsOutcome({39})) << "40 records go";
    const auto sent = Json::parse(lastPost()->body);
    EXPECT_EQ(sent["events"].size(), 40u);

    // While one upload runs, a second is refused at once.
    ScriptedReply held = receipt(Json::array());
    // The reply is held back until origin.release(), which keeps the first upload in flight while
    // the second is tried.
    held.holdHead = true;
    origin.script(kEventsPath, held);
    const int before = static_cast<int>(origin.requests().size());
    auto running = upload();
    EXPECT_EQ(uploadOutcome(), kUnavailable.toStdString());
    origin.release();
    EXPECT_EQ(outcomeOf(running), idsOutcome({}));
    // Two requests were made by the 40-record upload, so the total goes from 2 to 4. The refused
    // attempt adds none.
    EXPECT_EQ(static_cast<int>(origin.requests().size()), before + 2) << "one form page and one upload";
}

TEST_F(HttpDiagnosticsBackendTest, DisposeAbortsTheRunningUploadAndRefusesLaterOnes) {
    ScriptedReply held = receipt(Json::array());
    held.holdHead = true;
    origin.script(kEventsPath, held);
    auto running = upload();
    // Waits until the POST has arrived, so that dispose() hits the upload itself and not the fetch
    // of the form page.
    ASSERT_TRUE(test::spinUntil([this]() { return posts() == 1; }));
    backend.dispose();
    test::waitUntil([&running]() { return running.isReady(); });
    try {
        running.result();
        ADD_FAILURE() << "the upload succeeded";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.failure(), HttpFailure::closed);
    }
    // The count is taken after the abort, so the comparison below covers just the attempt made on
    // the disposed client.
    const auto seen = origin.requests().size();
    EXPECT_EQ(uploadOutcome(), kUnavailable.toStdString());
    EXPECT_EQ(origin.requests().size(), seen) << "no request after dispose";
}

TEST_F(HttpDiagnosticsBackendTest, ASilentServerIsCutAtThirtyFiveSeconds) {
    // The form page comes late but within its limit, so the upload's own head limit would fall
    // after the watchdog: only the watchdog can end it at 35 s.
    ScriptedReply slowForm = validSupportForm();
    slowForm.delay = 300ms;
    origin.script(kFormPath, slowForm);
    ScriptedReply silent = receipt(Json::array());
    silent.holdHead = true;
    origin.script(kEventsPath, silent);

    auto running = upload();
    // Connected first: the connect limit runs on the fake clock too.
    ASSERT_TRUE(test::spinUntil([this]() { return origin.hits(kFormPath) == 1; }));
    // The jump is made while the delayed form page is still on its way, so the POST starts at 23 s
    // on the fake clock. When the watchdog fires at 35 s, the POST itself has been waiting for
    // only 12 s.
    clock.advance(23s);
    ASSERT_TRUE(test::spinUntil([this]() { return posts() == 1; }));
    // 23 s and 11.9 s make 34.9 s, just short of the limit; the last 100 ms below reach 35 s
    // exactly. Checking both sides pins the moment and not merely the fact of the cut.
    clock.advance(11900ms);
    FakeClock::drain();
    EXPECT_FALSE(running.isReady()) << "34.9 s";
    clock.advance(100ms);
    try {
        test::waitReady(running);
        ADD_FAILURE() << "the upload succeeded";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.failure(), HttpFailure::closed);
    }

    // The slot is free again.
    origin.release();
    origin.script(kFormPath, validSupportForm());
    origin.script(kEventsPath, receipt(Json::array({eventId(0)})));
    EXPECT_EQ(uploadOutcome(), idsOutcome({0}));
}

TEST_F(HttpDiagnosticsBackendTest, TheEventServiceMarksAcknowledgedRecordsSent) {
    QTemporaryDir dir;
    test::FakeAppLifecycle lifecycle;
    auto journal = std::make_shared<AppLogJournal>(dir.path() + QStringLiteral("/events"));
    for (const char* name : {"appStart", "appPause", "appResume"}) {
        test::runTask(journal->append(Json{{"event", name}, {"at", "2026-03-01T07:00:00.000Z"}},
                                      QStringLiteral("1.4.0+52")));
    }
    const auto stored = test::runTask(journal->pending());
    ASSERT_EQ(stored.size(), 3u);
    // The appended events carry no id, so the ids can only be read back from the journal, and the
    // receipt has to be scripted after that. It leaves out the middle record on purpose.
    origin.script(kEventsPath, receipt(Json::array({stored[0]["id"], stored[2]["id"]})));

    auto service = AppLogService::create(
        journal, {clock, clock, lifecycle, []() -> QCoro::Task<QString> { co_return QStringLiteral("1.4.0+52"); },
                  std::make_unique<HttpDiagnosticsBackend>(dependencies())});
    test::runTask(service->flush());
    // A receipt for 2 of 3 records is a success, not a failed attempt. The omitted record simply
    // stays pending, although all three were in the request.
    EXPECT_EQ(service->consecutiveFailures(), 0);
    const auto left = test::runTask(journal->pending());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], stored[1]["id"]);
    EXPECT_EQ(Json::parse(lastPost()->body)["events"].size(), 3u);
}

TEST_F(HttpDiagnosticsBackendTest, StateAtConstruction) {
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/quil-private/diagnostics");
    HttpDiagnosticsBackend withFolder(dependencies(), std::make_shared<MeasurementJournal>(folder),
                                      ProbeUrls{{QStringLiteral("openai"), {QStringLiteral("https://x.example/")}}});
    ASSERT_TRUE(withFolder.eventJournal());
    // The event file is derived from the measurement folder: it lies in "events", a sibling of
    // "diagnostics" under the same parent.
    EXPECT_EQ(withFolder.eventJournal()->filePath(), dir.path() + QStringLiteral("/quil-private/events/app-events.json"));
    EXPECT_EQ(withFolder.journal().directory(), folder);
    EXPECT_EQ(withFolder.probes().size(), 1u);
    EXPECT_EQ(withFolder.baseUri().toString(),
              QStringLiteral("https://api.quilvpn.example:%1/support/").arg(origin.port()));
    EXPECT_EQ(test::runTask(withFolder.version()), QStringLiteral("1.4.0+52"));
    // Even an empty "quil-private" folder would make this fail, so the paths above are computed
    // without creating anything on disk.
    EXPECT_TRUE(QDir(dir.path()).isEmpty()) << "construction touches no file";

    EXPECT_FALSE(backend.eventJournal()) << "a journal without a folder has no event reader";
    EXPECT_FALSE(backend.journal().directory());
    EXPECT_TRUE(backend.probes().empty());
    auto defaultPort = dependencies();
    // 443 is the default for https and is left out of the address, whereas the loopback port above
    // has to appear in it.
    defaultPort.origin.port = 443;
    EXPECT_EQ(HttpDiagnosticsBackend(std::move(defaultPort)).baseUri().toString(),
              QStringLiteral("https://api.quilvpn.example/support/"));
}

}  // namespace
}  // namespace quil
