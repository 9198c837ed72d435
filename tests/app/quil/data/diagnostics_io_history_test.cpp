// The support client's measurement upload against a scripted support origin, with the
// measurement journal in a temporary folder.
#include "app/quil/data/diagnostics_io.h"

#include "app/core/files/atomic_file.h"
#include "app/quil/data/measurement_journal.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/support_form.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <string>
#include <vector>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using test::jsonReply;
using test::ScriptedReply;
using test::TestOrigin;

// The origin below is set up for this same name; the two must change together.
const QString kHost = QStringLiteral("api.quilvpn.example");
const std::string kFormPath = "/support/";
const std::string kUploadPath = "/support/measurements";

std::string idOf(int n) {
    // Pads the number with zeros to 32 hexadecimal digits, so 20 becomes thirty zeros and then 14.
    // Different numbers give different ids.
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')).toStdString();
}

// A finished measurement with rates that only an unrounded number keeps.
Json measurement(int n) {
    return Json{
        {"schema", 1},
        {"id", idOf(n)},
        {"started_at", "2026-03-01T07:00:00.000Z"},
        {"platform", "macos"},
        {"app_version", "1.4.0+52"},
        {"mode", "direct"},
        {"vpn_connected", true},
        {"route_changed", false},
        {"status", "partial"},
        {"download_mbps", 93.123456789012},
        {"upload_mbps", nullptr},
        {"latency_ms", 20.001},
        {"duration_ms", 8000},
        {"services",
         Json{{"openai",
               Json::array({Json{{"status", "ok"}, {"latency_ms", 80.5}, {"http_code", 401}}})}}}};
}

// The answer that confirms record n: saved is true and the id is the one that was posted.
ScriptedReply receiptFor(int n) {
    return jsonReply(Json{{"saved", true}, {"id", idOf(n)}}.dump());
}

// The range excludes its end, as in finish() and ids(): (0, 2) means the records 0 and 1.
std::vector<ScriptedReply> receiptsFor(int from, int to) {
    std::vector<ScriptedReply> receipts;
    for (int n = from; n < to; ++n) {
        receipts.push_back(receiptFor(n));
    }
    return receipts;
}

class MeasurementUploadTest : public ::testing::Test {
protected:
    // A good form page is the default; a test that needs another one scripts the path again before
    // it starts a run.
    void SetUp() override { origin.script(kFormPath, test::validSupportForm()); }

    void finish(int from, int to) {
        for (int n = from; n < to; ++n) {
            // Waits for each record to be written before the next, so the journal holds them in
            // the order of their numbers.
            test::runTask(journal->finish(measurement(n)));
        }
    }
    std::vector<std::string> pendingIds() {
        std::vector<std::string> ids;
        // Keeps the journal's own order, which lets the tests check that the oldest record comes
        // first.
        for (const auto& record : test::runTask(journal->pending())) {
            ids.push_back(record["id"].get<std::string>());
        }
        return ids;
    }
    static std::vector<std::string> ids(int from, int to) {
        std::vector<std::string> list;
        for (int n = from; n < to; ++n) {
            list.push_back(idOf(n));
        }
        return list;
    }
    // The ids of the measurements posted since request `from`.
    std::vector<std::string> postedIds(std::size_t from = 0) const {
        std::vector<std::string> list;
        // The start index counts all requests, form pages included, so take it from
        // origin.requests().size() before a run, not from the number of uploads.
        const auto requests = origin.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].path == kUploadPath) {
                list.push_back(Json::parse(requests[i].body)["id"].get<std::string>());
            }
        }
        return list;
    }
    void sync() { test::waitReady(backend.syncHistory()); }
    // Starts a run whose form page waits for release; returns once the page was asked for.
    SharedFuture<void> startWithHeldForm() {
        ScriptedReply held = test::validSupportForm();
        // Holding back the head of the response keeps the run in progress until origin.release(),
        // which gives the test time to act in the middle of it.
        held.holdHead = true;
        origin.script(kFormPath, held);
        auto running = backend.syncHistory();
        // Hits are counted from the start of the test, so this helper works for a test's first
        // form page and would wait in vain after an earlier one.
        EXPECT_TRUE(test::spinUntil([this]() { return origin.hits(kFormPath) == 1; }));
        return running;
    }

    // The members are built from top to bottom and destroyed in reverse: the backend uses the
    // clock, the origin and the journal, and the journal lives in the temporary folder, so the
    // backend comes last.
    test::LogCapture log{LogLevel::info};
    QTemporaryDir dir;
    test::FakeClock clock;
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    std::shared_ptr<MeasurementJournal> journal =
        std::make_shared<MeasurementJournal>(dir.path() + QStringLiteral("/diagnostics"));
    HttpDiagnosticsBackend backend{test::supportClientDependencies(origin, kHost, clock), journal};
};

TEST_F(MeasurementUploadTest, AnEmptyJournalOpensNoSession) {
    sync();
    // Not even the form page is fetched: the journal is looked at before a session is opened.
    EXPECT_TRUE(origin.requests().empty());
}

TEST_F(MeasurementUploadTest, TwentyARunOldestFirstAndTheRestWithTheNext) {
    // Five more than the 20 records that one run takes.
    finish(0, 25);
    // Read before the run, because a confirmed record leaves the pending list and could not be
    // compared afterwards.
    const auto stored = test::runTask(journal->pending());
    std::vector<ScriptedReply> receipts = receiptsFor(0, 25);
    // One list serves both runs: the first uses up 20 receipts and the second goes on with the
    // remaining five.
    origin.script(kUploadPath, receipts);

    sync();
    EXPECT_EQ(postedIds(), ids(0, 20));
    EXPECT_EQ(pendingIds(), ids(20, 25));
    EXPECT_EQ(origin.hits(kFormPath), 1) << "one support session for the run";

    const auto requests = origin.requests();
    // Request 0 is the form page, so the first upload is request 1.
    const auto& post = requests[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, stored[0].dump())
        << "the stored record, installation id included, as compact JSON";
    EXPECT_EQ(Json::parse(post.body)["download_mbps"].get<double>(), 93.123456789012);
    // The token from the form page goes back twice, in the cookie and in a header of its own.
    EXPECT_EQ(post.header("cookie"), "vaziz_feedback_csrf=" + test::kSupportCsrf);
    EXPECT_EQ(post.header("x-vaziz-speed-csrf"), test::kSupportCsrf);
    EXPECT_EQ(post.header("content-type"), "application/json");
    EXPECT_EQ(post.header("accept-encoding"), "identity");
    EXPECT_EQ(post.header("authorization"), std::nullopt);

    const auto before = origin.requests().size();
    sync();
    EXPECT_EQ(postedIds(before), ids(20, 25));
    EXPECT_TRUE(pendingIds().empty());
    // The session is not kept between runs: the second one fetches the form again.
    EXPECT_EQ(origin.hits(kFormPath), 2);
}

TEST_F(MeasurementUploadTest, AReceiptThatDoesNotConfirmEndsTheRunAndKeepsThatRecordFirst) {
    const auto padded = [](std::size_t size) {
        Json body{{"saved", true}, {"id", idOf(1)}, {"pad", ""}};
        // Fills the body to an exact size. With an empty pad the text is 63 bytes, so 1024 needs
        // 961 blanks, and a blank takes one byte since JSON does not escape it. A size below 63
        // would wrap around.
        body["pad"] = std::string(size - body.dump().size(), ' ');
        return body.dump();
    };
    // The receipt must be an object of at most 1024 bytes with saved as the boolean true and the
    // id of the posted record; the status counts too, since a 500 with a perfect body does not
    // confirm.
    const struct {
        const char* name;
        ScriptedReply receipt;  // for the second record
        bool confirms;
    } cases[] = {
        {"1024 bytes", jsonReply(padded(1024)), true},
        {"other keys ignored", jsonReply(R"({"id":")" + idOf(1) + R"(","at":[1],"saved":true})"),
         true},
        {"another id", receiptFor(2), false},
        {"saved false", jsonReply(Json{{"saved", false}, {"id", idOf(1)}}.dump()), false},
        {"saved as a text", jsonReply(Json{{"saved", "true"}, {"id", idOf(1)}}.dump()), false},
        {"no id", jsonReply(R"({"saved":true})"), false},
        {"not an object", jsonReply(Json::array({Json{{"saved", true}, {"id", idOf(1)}}}).dump()),
         false},
        {"not JSON", jsonReply("saved"), false},
        {"1025 bytes", jsonReply(padded(1025)), false},
        {"status 500",
         ScriptedReply::withStatus(500, Json{{"saved", true}, {"id", idOf(1)}}.dump()), false},
        {"status 429", ScriptedReply::withStatus(429), false},
    };
    // Every round ends with an empty journal, so each starts again with the records 0, 1 and 2.
    for (const auto& c : cases) {
        finish(0, 3);
        // Record 0 is always confirmed, so the receipt under test meets record 1, with one record
        // behind it to show whether the run went on.
        origin.script(kUploadPath, std::vector{receiptFor(0), c.receipt, receiptFor(2)});
        const auto before = origin.requests().size();
        sync();
        if (c.confirms) {
            EXPECT_EQ(postedIds(before), ids(0, 3)) << c.name;
            EXPECT_TRUE(pendingIds().empty()) << c.name;
            continue;
        }
        // Record 1 was sent but not confirmed, so it stays pending, and record 2 is not tried in
        // this run.
        EXPECT_EQ(postedIds(before), ids(0, 2)) << c.name;
        EXPECT_EQ(pendingIds(), ids(1, 3)) << c.name;
        // The run ended before the receipt for record 2 was used; the retry starts with record 1,
        // so the replies are scripted anew from there.
        origin.script(kUploadPath, receiptsFor(1, 3));
        const auto retry = origin.requests().size();
        sync();
        EXPECT_EQ(postedIds(retry), ids(1, 3)) << c.name << ": the next run starts with it";
        EXPECT_TRUE(pendingIds().empty()) << c.name;
    }
    EXPECT_TRUE(log.records().empty()) << "a failed upload is not logged";
}

TEST_F(MeasurementUploadTest, ARefusedSessionOrAFailedRewriteEndsTheRunWithoutLoss) {
    finish(0, 2);
    // Without the form page there is no token, so nothing may be posted.
    origin.script(kFormPath, ScriptedReply::withStatus(429));
    sync();
    EXPECT_TRUE(postedIds().empty());
    EXPECT_EQ(pendingIds(), ids(0, 2));

    origin.script(kFormPath, test::validSupportForm());
    origin.script(kUploadPath, receiptsFor(0, 2));
    // Set after finish(), since saving a record writes to the journal as well. The hook throws
    // just before the new file replaces the old one, which leaves the old list in place.
    AtomicFile::setBeforeRenameHookForTests(
        [](const QString&) { throw FileSystemException(QStringLiteral("disk gone"), {}, 5); });
    sync();
    // The hook is static and would break journal writes in later tests.
    AtomicFile::setBeforeRenameHookForTests({});
    EXPECT_EQ(postedIds(), ids(0, 1)) << "the run ends at the failed rewrite";
    // Record 0 was confirmed by the origin, yet it is still listed because its removal could not
    // be saved. It may be sent a second time, which is preferred to losing it.
    EXPECT_EQ(pendingIds().size(), 2u);
}

TEST_F(MeasurementUploadTest, CallersDuringARunShareIt) {
    finish(0, 2);
    origin.script(kUploadPath, receiptsFor(0, 2));
    // With the form page held, the run is sure to be unfinished when the next two calls come.
    const auto first = startWithHeldForm();
    const auto second = backend.syncHistory();
    // Equal states mean that both futures belong to the same run, not merely that they end alike.
    EXPECT_EQ(second.state(), first.state());
    EXPECT_EQ(backend.syncHistory().state(), first.state());
    origin.release();
    test::waitReady(first);
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(postedIds(), ids(0, 2)) << "one POST per record";

    const auto later = backend.syncHistory();
    EXPECT_NE(later.state(), first.state()) << "a call after the run starts another";
    // This run finds an empty journal, so the count of form pages below stays at 1.
    test::waitReady(later);
    EXPECT_EQ(origin.hits(kFormPath), 1) << "with nothing pending, no session";
}

TEST_F(MeasurementUploadTest, AMeasurementFinishedDuringARunWaitsForTheNext) {
    finish(0, 1);
    // Two receipts are ready although one upload is expected: if the run did take the late record,
    // its upload would succeed and show up below.
    origin.script(kUploadPath, receiptsFor(0, 2));
    const auto running = startWithHeldForm();
    // The run has already asked for the form page, and its list of records was settled before
    // that.
    finish(1, 2);
    origin.release();
    test::waitReady(running);
    EXPECT_EQ(postedIds(), ids(0, 1));
    EXPECT_EQ(pendingIds(), ids(1, 2));
}

// A form page trickled a byte every 10 s never trips the 12 s idle limit, nor any other limit of
// a request: only the run's own limit ends it. The record stays pending and the next call starts
// a run of its own instead of joining the stuck one.
TEST_F(MeasurementUploadTest, ATricklingFormPageEndsTheRunAtItsLimit) {
    using namespace std::chrono_literals;
    finish(0, 1);
    ScriptedReply trickling = test::validSupportForm();
    trickling.trickle = true;
    // The second page is a normal one, for the run that follows.
    origin.script(kFormPath, std::vector<ScriptedReply>{trickling, test::validSupportForm()});
    origin.script(kUploadPath, receiptsFor(0, 2));
    const auto running = backend.syncHistory();
    ASSERT_TRUE(test::spinUntil([this]() { return origin.hits(kFormPath) == 1; }));

    constexpr auto kStep = 10s;
    const auto steps = HttpDiagnosticsBackend::kHistoryRunLimit / kStep;
    // Each step of 10 s delivers one byte, so a body no longer than the number of steps would
    // complete the page before the limit.
    ASSERT_LT(static_cast<std::size_t>(steps), trickling.body.size()) << "the page outlasts the limit";
    for (std::size_t step = 0; step < static_cast<std::size_t>(steps); ++step) {
        ASSERT_FALSE(running.isReady()) << "ended after " << step * 10 << " s";
        origin.drip();
        // The byte must have reached the client before the clock moves. Otherwise two steps could
        // pass without data, and 20 s of silence would trip the 12 s idle limit instead of the
        // run's own.
        ASSERT_TRUE(test::spinUntil([&]() { return origin.trickled() == step + 1 && origin.peersCaughtUp(); }));
        clock.advance(kStep);
    }
    // The clock is now at the limit, but the run's end still has to pass through the real event
    // loop, hence the wait.
    ASSERT_TRUE(test::spinUntil([&]() { return running.isReady(); })) << "the run outlived its limit";
    EXPECT_TRUE(postedIds().empty());
    EXPECT_EQ(pendingIds(), ids(0, 1));

    // A second record shows that the new run reads the journal afresh: it sends both the one left
    // over and this one.
    finish(1, 2);
    const auto next = backend.syncHistory();
    EXPECT_NE(next.state(), running.state());
    test::waitReady(next);
    EXPECT_EQ(origin.hits(kFormPath), 2) << "a session of its own";
    EXPECT_EQ(postedIds(), ids(0, 2));
    EXPECT_TRUE(pendingIds().empty());
}

TEST_F(MeasurementUploadTest, DisposeAbortsTheRunAndLaterCallsSendNothing) {
    finish(0, 2);
    ScriptedReply held = receiptFor(0);
    // The upload arrives but gets no answer, so the run is stopped at the point where the origin
    // may have the record and the client cannot know.
    held.holdHead = true;
    origin.script(kUploadPath, held);
    const auto running = backend.syncHistory();
    ASSERT_TRUE(test::spinUntil([this]() { return origin.hits(kUploadPath) == 1; }));
    backend.dispose();
    // The run has to finish although the reply is still held; releasing the reply first would let
    // it end in the normal way.
    test::waitReady(running);
    origin.release();
    EXPECT_EQ(pendingIds(), ids(0, 2)) << "the aborted record stays";

    const auto seen = origin.requests().size();
    const auto after = backend.syncHistory();
    // Checked before any waiting, because waitReady() would hide a call that takes time to
    // complete.
    EXPECT_TRUE(after.isReady()) << "completes at once";
    test::waitReady(after);
    // Two records are still pending, so an unchanged count shows that dispose() stopped the
    // sending and not an empty journal.
    EXPECT_EQ(origin.requests().size(), seen);
}

}  // namespace
}  // namespace quil
