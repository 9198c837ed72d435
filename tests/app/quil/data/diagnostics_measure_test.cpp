// The support client's speed measurement end to end against a scripted loopback TLS support
// origin (which also answers the model-list probe), with the journal in a temporary folder and
// every timer on a FakeClock.
#include "app/quil/data/diagnostics_io.h"

#include "app/core/time/iso_time.h"
#include "app/quil/data/measurement_journal.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"
#include "tests/support/support_form.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::ScriptedReply;
using test::TestOrigin;

// The origin is given a certificate for this same name below, and the probe URLs are built on it,
// so the names must be changed together.
const QString kHost = QStringLiteral("api.quilvpn.example");
const std::string kFormPath = "/support/";
const std::string kPingPath = "/support/ping";
const std::string kDownloadPath = "/support/speed/download";
const std::string kUploadPath = "/support/speed/upload";
const std::string kReceiptPath = "/support/measurements";
const std::string kModelsPath = "/v1/models";
// A 401 with this body makes the probe read as ok in the full run, so the probe counts an expected
// refusal as a sign that the service can be reached.
const std::string kExpectedRefusal =
    R"({"error":{"message":"Missing bearer authentication in header","type":"invalid_request_error",)"
    R"("param":null,"code":null}})";

// The sentences here are compared whole with what the client returns, so a changed word or full
// stop in the client's text fails the tests. A disposed client is expected to refuse with this one
// too.
const QString kAlreadyRunning = QStringLiteral("Проверка уже выполняется.");
const QString kNotRecorded = QStringLiteral(
    "Не удалось сохранить проверку на устройстве. Освободите место или дождитесь отправки "
    "очереди.");
const QString kUnfinished =
    QStringLiteral("Не удалось завершить замер. Результат ошибки тоже сохранится.");
// The late-download rows tell this sentence from the next one: a run cut by the deadline that
// still finishes its probes carries the next one, and a run that is then stopped during the probes
// carries this one.
const QString kTookTooLong = QStringLiteral("Проверка заняла слишком много времени.");
const QString kNoAnswerInTime = QStringLiteral("Сервер замера скорости не ответил вовремя.");
const QString kSaved = QStringLiteral("Результат сохранён в диагностике");
const QString kSavedLocally = QStringLiteral("Сохранено на устройстве · ожидает отправки");

// The two contexts differ in each of their fields, so a switch from one to the other counts as a
// changed connection however the client compares them.
const MeasurementContext kDirect{QStringLiteral("direct"), false, QStringLiteral("disconnected:")};
const MeasurementContext kSmart{QStringLiteral("smart"), true,
                                QStringLiteral("connected:2026-03-01T07:00:00.000Z")};

// Phases are compared by name so that a failed check prints a word. The switch has no default,
// which lets a compiler with switch warnings point at an enumerator that was added but not named
// here.
const char* phaseName(CheckPhase phase) {
    switch (phase) {
        case CheckPhase::idle:
            return "idle";
        case CheckPhase::ping:
            return "ping";
        case CheckPhase::download:
            return "download";
        case CheckPhase::upload:
            return "upload";
        case CheckPhase::services:
            return "services";
        case CheckPhase::done:
            return "done";
        case CheckPhase::partial:
            return "partial";
        case CheckPhase::stopped:
            return "stopped";
    }
    // Reached only by a value that matches none of the cases above.
    return "?";
}

ScriptedReply typed(ScriptedReply reply, std::string contentType) {
    reply.contentType = std::move(contentType);
    return reply;
}

ScriptedReply download(std::size_t bytes, std::string contentType = "application/octet-stream") {
    return typed(ScriptedReply::ok(std::string(bytes, 'd')), std::move(contentType));
}

// The origin holds such a reply until the test opens the gate. A test can therefore wait for the
// request, move the clock by an exact amount and then let the answer go, which fixes how long the
// request took.
ScriptedReply gated(ScriptedReply reply, std::string gate) {
    reply.gate = std::move(gate);
    return reply;
}

// A clock whose monotonic time moves on by `step` at every look, so a transfer that reads it at
// each chunk sees time pass as it does on a real link. Timers stay with the FakeClock.
class SteppingClock final : public Clock {
public:
    // Keeps a reference, so the base clock must outlive this one; the rig declares them in that
    // order.
    explicit SteppingClock(const FakeClock& base) : m_base(base) {}
    // Wall time leaves the offset out. A record's start time can thus be compared exactly with a
    // time read before the run, even when the monotonic time is stepping.
    WallTime now() const override { return m_base.now(); }
    // Moves first and then reads: with a step of 250 µs the first look gives the base plus 250 µs
    // and the second the base plus 500 µs.
    MonoTime monotonicNow() const override {
        m_offset += step;
        return peek();
    }
    // Reads the time without moving it, so that the rig can note when a report came without adding
    // time to the run being measured.
    MonoTime peek() const { return m_base.monotonicNow() + m_offset; }

    // At zero this clock agrees with the FakeClock, which the tests with exact durations and rates
    // need. No 100 ms then pass between two chunks unless a test advances the clock.
    std::chrono::microseconds step{0};

private:
    const FakeClock& m_base;
    // Mutable because looking at the clock is a const call in the interface, yet here each look
    // moves the time.
    mutable std::chrono::microseconds m_offset{0};
};

// One finished record for filling the journal.
Json finishedRecord(int n) {
    // The id is n in hexadecimal, padded with zeros to 32 digits: 255 gives thirty zeros and "ff".
    // Different numbers give different ids, which matters because the journal file keys its
    // records by id.
    return Json{{"schema", 1},
                {"id", QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')).toStdString()},
                {"started_at", "2026-03-01T07:00:00.000Z"},
                {"platform", "macos"},
                {"app_version", "1.4.0+52"},
                {"mode", "direct"},
                {"vpn_connected", false},
                {"route_changed", false},
                {"status", "complete"},
                {"download_mbps", 90.5},
                {"upload_mbps", 40.5},
                {"latency_ms", 20.5},
                {"duration_ms", 9000},
                {"services", Json::object()},
                {"installation_id", "fedcba9876543210fedcba9876543210"}};
}

// A support client over a scripted support origin that answers a whole measurement well: the form
// page, pings, full downloads, "ok" to uploads, and the expected refusal of the model list. The
// service does not confirm the upload unless a test asks, so the record stays to be read.
struct MeasurementRig {
    // The members below already exist when this body runs, so the scripts and the client can use
    // them. A test replaces a script by naming the same path again before it starts the
    // measurement.
    explicit MeasurementRig(bool withProbes = true) {
        origin.script(kFormPath, test::validSupportForm());
        origin.script(kPingPath, ScriptedReply::ok("ok"));
        origin.script(kDownloadPath, download(HttpDiagnosticsBackend::kSpeedDownloadBytes));
        origin.script(kUploadPath, ScriptedReply::ok("ok\n"));
        origin.script(kModelsPath,
                      typed(ScriptedReply::withStatus(401, kExpectedRefusal), "application/json"));
        // With 503 the upload fails and the record stays in the journal, which is why "saved on
        // the device" is the usual outcome in the table of cases.
        origin.script(kReceiptPath, ScriptedReply::withStatus(503));

        auto deps = test::supportClientDependencies(origin, kHost, clock);
        // The client reads time from the stepping clock, while its timers stay with the FakeClock
        // and fire when a test advances that one.
        deps.clock = &stepping;
        // The callback holds a pointer to the rig, so the rig must stay where it was built for as
        // long as the client may ask for the version.
        deps.version = [this]() { return version(); };
        ProbeUrls probes;
        if (withProbes) {
            const QString url = origin.urlWithHost(kHost, QString::fromStdString(kModelsPath));
            // Two URLs for one service make two probes, so a good run sends two model-list
            // requests and reports the services phase three times. The same address serves for
            // both, as the origin has one scripted path.
            probes[QStringLiteral("openai")] = QStringList{url, url};
        }
        backend =
            std::make_unique<HttpDiagnosticsBackend>(std::move(deps), journal, std::move(probes));
    }

    QCoro::Task<QString> version() {
        // A test that fills heldVersion before the start makes the measurement wait here until the
        // test completes it. Without it the version is there at once.
        if (heldVersion) {
            co_await heldVersion->future();
        }
        co_return QStringLiteral("1.4.0+52");
    }

    SharedFuture<SpeedReading> start() {
        auto onProgress = [this](const SpeedReading& reading) {
            // The time is noted next to the reading, so progress and progressTimes share their
            // indexes.
            progress.push_back(reading);
            progressTimes.push_back(stepping.peek());
            // The receipt must name the measurement's own id, which the test learns from the first
            // report. It is scripted at that moment, long before the upload asks for it, and
            // replaces the 503 from the constructor.
            if (confirmUploads && progress.size() == 1) {
                ScriptedReply receipt =
                    test::jsonReply(Json{{"saved", true}, {"id", reading.id.toStdString()}}.dump());
                // With holdReceipt the answer waits for the origin's release(), so the upload
                // stays open while the test moves the clock.
                receipt.holdHead = holdReceipt;
                origin.script(kReceiptPath, receipt);
            }
        };
        // Hands out the contexts in turn and then repeats the last: three contexts are read at
        // indexes 0, 1, 2, 2, 2. The list must not be empty, as size() - 1 would wrap around. The
        // counter also tells a test how often the client looked.
        auto sampler = [this]() { return contexts[std::min(samples++, contexts.size() - 1)]; };
        return test::startTask(backend->measure(onProgress, sampler));
    }

    // Stops the run and notes how many reports had come by then.
    void stop() {
        backend->cancelMeasurement();
        // Counted after the cancel, so a report made within that call is still accepted and one
        // that comes later fails the row.
        reportsAtStop = progress.size();
    }
    bool waitForHits(const std::string& path, int count) {
        // Asks for at least the count, since requests of a transfer run side by side and another
        // may arrive between two looks. The hits add up over the run, so the third ping is count
        // 3.
        return test::spinUntil([&]() { return origin.hits(path) >= count; });
    }
    std::vector<test::ReceivedRequest> requestsTo(const std::string& path) const {
        std::vector<test::ReceivedRequest> found;
        for (auto& request : origin.requests()) {
            if (request.path == path) {
                found.push_back(std::move(request));
            }
        }
        return found;
    }
    // The folder must be the one given to the journal below. Tests read the file itself to see the
    // stored form of a record, with its internal "_running" mark if there is one.
    QString journalPath() const {
        return dir.path() + QStringLiteral("/diagnostics/measurements.json");
    }
    // Gives a null value when the file cannot be opened, as before the first record is written.
    // Text that is not JSON throws and fails the test.
    Json journalFile() const {
        QFile file(journalPath());
        return file.open(QIODevice::ReadOnly) ? Json::parse(file.readAll().toStdString()) : Json();
    }
    // The upload a measurement starts goes on after it returned; it must end before the rig does.
    void settle() { test::waitReady(backend->syncHistory()); }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The journal needs the folder's path, the stepping clock needs the clock, and the
    // client, built last of these, goes before them.
    QTemporaryDir dir;
    FakeClock clock;
    SteppingClock stepping{clock};
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    std::shared_ptr<MeasurementJournal> journal =
        std::make_shared<MeasurementJournal>(dir.path() + QStringLiteral("/diagnostics"));
    std::unique_ptr<HttpDiagnosticsBackend> backend;

    // One context, repeated at each look, stands for a connection that does not change during the
    // run.
    std::vector<MeasurementContext> contexts{kSmart};
    std::size_t samples = 0;
    std::vector<SpeedReading> progress;
    std::vector<MonoTime> progressTimes;
    // Set by the rows that stop or dispose the client; when it is empty the check for late reports
    // is skipped.
    std::optional<std::size_t> reportsAtStop;
    bool confirmUploads = false;
    // Has an effect only together with confirmUploads, because the held receipt is scripted in
    // that branch.
    bool holdReceipt = false;
    std::optional<Completer<void>> heldVersion;
};

// The pattern is anchored at both ends; otherwise "n=[0-9]{16}" would also accept a query that
// goes on with "-3", and a ping could not be told from a transfer request.
bool matchesWhole(const std::string& text, const char* pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)))
        .match(QString::fromStdString(text))
        .hasMatch();
}

// The sequence numbers of a direction's requests ("n=<time>-<sequence>").
std::multiset<int> sequences(const std::vector<test::ReceivedRequest>& requests) {
    // A multiset shows a number that was used twice, and its sorted order makes the check
    // independent of which parallel request arrived first.
    std::multiset<int> found;
    for (const auto& request : requests) {
        EXPECT_TRUE(matchesWhole(request.query, "n=[0-9]{16}-[0-9]+")) << request.query;
        // Takes the digits after the last dash: a query ending in "-7" gives 7. A query without a
        // dash leaves the whole text to stoi, which throws on the leading "n".
        found.insert(std::stoi(request.query.substr(request.query.rfind('-') + 1)));
    }
    return found;
}

// The ordered JSON type keeps the order in which keys were written, so comparing this list checks
// the order of the fields as well as their names.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Runs one measurement to its end and then checks it from three sides: the reports made on the
// way, the requests the origin received, and the record that was posted.
TEST(SpeedMeasurementTest, AFullRunReportsItsPhasesInOrderAndIsSavedOnceTheServiceConfirmsIt) {
    MeasurementRig rig;
    rig.confirmUploads = true;
    // Time passes at every look at the clock, as over a real link.
    rig.stepping.step = 250us;
    // The FakeClock is not advanced in this test, so the start time in the record must equal this
    // value to the millisecond.
    const WallTime startedAt = rig.clock.now();
    const SpeedReading result = test::waitReady(rig.start());

    EXPECT_EQ(phaseName(result.phase), std::string("done"));
    EXPECT_EQ(result.savedStatus, kSaved);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_FALSE(result.routeChanged);
    EXPECT_TRUE(matchesWhole(result.id.toStdString(), "[0-9a-f]{32}")) << result.id.toStdString();
    // An assertion and not an expectation, because the three values are dereferenced further down.
    ASSERT_TRUE(result.latencyMs && result.downloadMbps && result.uploadMbps);
    const auto* openAi = result.services.find(QStringLiteral("openai"));
    ASSERT_NE(openAi, nullptr);
    ASSERT_EQ(openAi->size(), 2u);
    EXPECT_EQ((*openAi)[1].status, ProbeStatus::ok);
    EXPECT_EQ((*openAi)[1].httpCode, 401);

    // Phases in order; services once before the probes and once after each.
    std::vector<std::string> phases;
    std::vector<std::size_t> downloads;
    int services = 0;
    for (std::size_t i = 0; i < rig.progress.size(); ++i) {
        const SpeedReading& reading = rig.progress[i];
        const std::string name = phaseName(reading.phase);
        // Repeated reports of a phase collapse into one name: ping, download, download, upload
        // gives ping, download, upload. A phase that came back later would be listed twice and
        // fail the comparison.
        if (phases.empty() || phases.back() != name) {
            phases.push_back(name);
        }
        if (reading.phase == CheckPhase::download) {
            downloads.push_back(i);
        }
        services += reading.phase == CheckPhase::services ? 1 : 0;
        // Reports on the way carry neither an error nor a saved status; those belong to the final
        // reading. The id is already the final one, which the rig relies on when it scripts the
        // receipt.
        EXPECT_EQ(reading.error, std::nullopt);
        EXPECT_TRUE(reading.savedStatus.isEmpty());
        EXPECT_EQ(reading.id, result.id);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"ping", "download", "upload", "services"}));
    EXPECT_EQ(services, 3);
    // The download reports at its start, without a rate yet, then its running rate at most
    // every 100 ms.
    ASSERT_GE(downloads.size(), 2u);
    // At the start no bytes have been timed, so there is no rate, as opposed to a rate of zero.
    EXPECT_EQ(rig.progress[downloads.front()].downloadMbps, std::nullopt);
    for (std::size_t i = 1; i < downloads.size(); ++i) {
        EXPECT_GE(rig.progressTimes[downloads[i]] - rig.progressTimes[downloads[i - 1]], 100ms)
            << i;
        EXPECT_TRUE(rig.progress[downloads[i]].downloadMbps);
    }
    // The last report comes after the second probe and so must already hold the complete set of
    // results.
    EXPECT_EQ(rig.progress.back().services, result.services);
    // At the start, at every report, after the transfers, after the probes and at the end.
    EXPECT_EQ(rig.samples, 1 + rig.progress.size() + 3);

    const auto pings = rig.requestsTo(kPingPath);
    // Three pings let the latency be the middle value, so a single slow answer does not decide it.
    ASSERT_EQ(pings.size(), 3u);
    for (const auto& ping : pings) {
        EXPECT_TRUE(matchesWhole(ping.query, "n=[0-9]{16}")) << ping.query;
        EXPECT_EQ(ping.header("cookie"), std::nullopt) << "pings carry no session";
    }
    const auto downloadRequests = rig.requestsTo(kDownloadPath);
    // Eight requests of 2,097,152 bytes each, 16 MiB in total, numbered from 0 without a gap or a
    // repeat.
    EXPECT_EQ(sequences(downloadRequests), (std::multiset<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    const auto uploads = rig.requestsTo(kUploadPath);
    // Four requests of 1,048,576 bytes, 4 MiB in total, numbered from 0 again: each direction
    // counts for itself.
    EXPECT_EQ(sequences(uploads), (std::multiset<int>{0, 1, 2, 3}));
    for (const auto& request : downloadRequests) {
        EXPECT_EQ(request.method, "GET");
        // The token from the form page has to come back twice, in the cookie and in the header on
        // the next line.
        EXPECT_EQ(request.header("cookie"), "vaziz_feedback_csrf=" + test::kSupportCsrf);
        EXPECT_EQ(request.header("x-vaziz-speed-csrf"), test::kSupportCsrf);
    }
    for (const auto& request : uploads) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("content-type"), "application/octet-stream");
        EXPECT_EQ(request.header("x-vaziz-speed-csrf"), test::kSupportCsrf);
        ASSERT_EQ(request.body.size(), 1'048'576u);
        // In 1,048,576 random bytes each of the 256 values is expected about 4096 times, so a
        // missing value would be practically impossible by chance.
        EXPECT_EQ(std::set<char>(request.body.begin(), request.body.end()).size(), 256u)
            << "random bytes, not a compressible filler";
    }
    EXPECT_EQ(uploads.front().body, uploads.back().body) << "one payload for the measurement";

    const auto receipts = rig.requestsTo(kReceiptPath);
    ASSERT_EQ(receipts.size(), 1u);
    const Json posted = Json::parse(receipts.front().body);
    // The full list also proves that nothing internal to the journal, such as "_running", is sent
    // along.
    EXPECT_EQ(keysOf(posted),
              (std::vector<std::string>{"schema", "id", "started_at", "platform", "app_version",
                                        "mode", "vpn_connected", "route_changed", "status",
                                        "download_mbps", "upload_mbps", "latency_ms", "duration_ms",
                                        "services", "installation_id"}));
    EXPECT_EQ(posted["id"], result.id.toStdString());
    EXPECT_EQ(posted["started_at"], formatIsoUtc(startedAt).toStdString());
    EXPECT_EQ(posted["platform"], "macos");
    EXPECT_EQ(posted["app_version"], "1.4.0+52");
    EXPECT_EQ(posted["mode"], "smart");
    EXPECT_EQ(posted["vpn_connected"], true);
    EXPECT_EQ(posted["route_changed"], false);
    EXPECT_EQ(posted["status"], "complete");
    // Equality without a tolerance works because the JSON library writes doubles so that they read
    // back as the same value. It also requires the reading and the record to carry the same
    // rounding.
    EXPECT_EQ(posted["download_mbps"].get<double>(), *result.downloadMbps);
    EXPECT_EQ(posted["upload_mbps"].get<double>(), *result.uploadMbps);
    EXPECT_EQ(posted["latency_ms"].get<double>(), *result.latencyMs);
    // Positive although the FakeClock stood still, since the stepping clock moved at each look.
    EXPECT_GT(posted["duration_ms"].get<int>(), 0);
    EXPECT_EQ(posted["services"], result.services.toJson());
    EXPECT_TRUE(test::runTask(rig.journal->pending()).empty())
        << "confirmed, so gone from the journal";
}

TEST(SpeedMeasurementTest, AReceiptHeldPastFiveSecondsLeavesTheResultPending) {
    MeasurementRig rig;
    rig.confirmUploads = true;
    rig.holdReceipt = true;
    const auto running = rig.start();
    // The upload must be under way before the clock moves; an earlier advance would fall into
    // another part of the run and not count towards the five seconds.
    ASSERT_TRUE(rig.waitForHits(kReceiptPath, 1));
    rig.clock.advance(4'999ms);
    // One millisecond short of five seconds the measurement still waits; the next advance brings
    // the total to 5,000 ms and ends the wait.
    EXPECT_FALSE(running.isReady());
    rig.clock.advance(1ms);
    const SpeedReading result = test::waitReady(running);
    EXPECT_EQ(phaseName(result.phase), std::string("done"));
    EXPECT_EQ(result.savedStatus, kSavedLocally);
    const auto pending = test::runTask(rig.journal->pending());
    // The record is finished and kept, because the service has not confirmed it yet.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front()["id"], result.id.toStdString());
    EXPECT_EQ(pending.front()["status"], "complete");

    // The upload went on after the wait.
    rig.origin.release();
    // Waits for the upload that outlived the measurement; now that the receipt is released, it can
    // confirm the record and remove it from the journal.
    rig.settle();
    EXPECT_TRUE(test::runTask(rig.journal->pending()).empty());
}

// A direction starts no request once 4000 ms have passed since its start; its rate is the bytes
// moved over the time taken.
TEST(SpeedMeasurementTest, ADirectionStartsNoRequestAfterFourSeconds) {
    // At 3,999 ms the limit is not reached and the remaining six requests follow, eight in total.
    // At exactly 4,000 ms none follows the two already under way.
    const struct {
        std::chrono::milliseconds taken;
        std::size_t requests;
    } cases[] = {{3'999ms, 8}, {4'000ms, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taken.count());
        // Probes are left out, as the test looks at the download alone.
        MeasurementRig rig(false);
        rig.origin.script(kDownloadPath,
                          gated(download(HttpDiagnosticsBackend::kSpeedDownloadBytes), "download"));
        const auto running = rig.start();
        // Two downloads run side by side. Both must be waiting at the gate before the clock moves,
        // so that the whole time falls on them.
        ASSERT_TRUE(rig.waitForHits(kDownloadPath, 2));
        rig.clock.advance(c.taken);
        // The gate stays open from here on, so later downloads pass at once and the clock does not
        // move any further.
        rig.origin.open("download");
        const SpeedReading result = test::waitReady(running);
        EXPECT_EQ(rig.requestsTo(kDownloadPath).size(), c.requests);
        ASSERT_TRUE(result.downloadMbps);
        // Bits per microsecond are the same number as megabits per second. Eight requests make
        // 134,217,728 bits over 3,999,000 µs, about 33.56; two make 33,554,432 bits over 4,000,000
        // µs, which is 8.388608.
        const double bits = static_cast<double>(c.requests) * 2'097'152 * 8;
        EXPECT_DOUBLE_EQ(*result.downloadMbps, bits / std::chrono::microseconds(c.taken).count());
        rig.settle();
    }
}

// Says whether a value is there at all, for rows in which its size is of no interest.
enum class Has { none, some };

// The defaults describe a good run whose upload gets a 503, so a row names just what differs.
// Designated initializers must follow the order of the fields here, so moving a field breaks the
// rows that name it.
struct Expected {
    // When this is set, the loop checks the sentence, the silence on the network and the unchanged
    // journal, and then moves on without looking at the other fields.
    std::optional<QString> failure;  // `measure` fails with this sentence
    CheckPhase phase = CheckPhase::done;
    std::string status = "complete";
    std::optional<QString> error;
    QString saved = kSavedLocally;
    Has latency = Has::some;
    std::optional<double> latencyMs;  // exactly, when given
    Has download = Has::some;
    Has upload = Has::some;
    std::size_t uploadRequests = 4;
    std::size_t probeRequests = 2;
    bool routeChanged = false;
    // Left empty, the duration is not checked; the same holds for the receipt count below.
    std::optional<int> durationMs;
    std::optional<std::size_t> receiptRequests;
};

// The arrange step runs before the measurement starts and the drive step right after it. Both are
// called without a test for emptiness, and an empty std::function throws, so a row with nothing to
// do names one of the two functions below.
struct Row {
    const char* name;
    bool withProbes = true;
    std::function<void(MeasurementRig&)> arrange;
    std::function<void(MeasurementRig&, const SharedFuture<SpeedReading>&)> drive;
    Expected expected;
};

void noArrangement(MeasurementRig&) {}
void noDriving(MeasurementRig&, const SharedFuture<SpeedReading>&) {}

// Makes the form page and the first two pings take 23 s each (under the 24 s a request may take
// for its head), so the download starts 69 s into the run and the 75 s deadline passes during it.
void arrangeLateDownload(MeasurementRig& rig) {
    rig.origin.script(kFormPath, gated(test::validSupportForm(), "form"));
    // The third ping has no gate and takes no time on the fake clock.
    rig.origin.script(
        kPingPath, std::vector{gated(ScriptedReply::ok("ok"), "ping 1"),
                               gated(ScriptedReply::ok("ok"), "ping 2"), ScriptedReply::ok("ok")});
    // This gate is never opened by the driver below, so the downloads are still waiting when the
    // deadline comes.
    rig.origin.script(kDownloadPath,
                      gated(download(HttpDiagnosticsBackend::kSpeedDownloadBytes), "download"));
}
void driveToTheDeadline(MeasurementRig& rig) {
    // A failed assertion leaves this function but not the test that called it; the row then goes
    // on to its checks.
    ASSERT_TRUE(rig.waitForHits(kFormPath, 1));
    // Each request must have arrived before the time meant for it passes, hence the fixed pattern
    // of wait, advance, open.
    rig.clock.advance(23s);
    rig.origin.open("form");
    ASSERT_TRUE(rig.waitForHits(kPingPath, 1));
    rig.clock.advance(23s);
    rig.origin.open("ping 1");
    ASSERT_TRUE(rig.waitForHits(kPingPath, 2));
    rig.clock.advance(23s);
    rig.origin.open("ping 2");
    ASSERT_TRUE(rig.waitForHits(kDownloadPath, 2));
    // Three times 23 s is 69 s, and these 6 s bring the run to 75 s exactly.
    rig.clock.advance(6s);
}

// Pings whose heads wait at gates "ping 1", "ping 2", …
void arrangeGatedPings(MeasurementRig& rig, int count) {
    std::vector<ScriptedReply> pings;
    for (int n = 1; n <= count; ++n) {
        // The gate names count from 1, as answerPing does; the two must agree or the ping never
        // gets its answer.
        pings.push_back(gated(ScriptedReply::ok("ok"), "ping " + std::to_string(n)));
    }
    rig.origin.script(kPingPath, pings);
}
// Answers ping n after `taken`.
void answerPing(MeasurementRig& rig, int n, std::chrono::milliseconds taken) {
    ASSERT_TRUE(rig.waitForHits(kPingPath, n));
    // The ping is already waiting, so this advance is its whole round trip.
    rig.clock.advance(taken);
    rig.origin.open("ping " + std::to_string(n));
}

void arrangeStalledDownload(MeasurementRig& rig) {
    ScriptedReply stalled = download(HttpDiagnosticsBackend::kSpeedDownloadBytes);
    // The body stops after 65,536 of its 2,097,152 bytes, so a stop finds the transfer half way,
    // with some data received but the request not complete.
    stalled.stallAfter = 65'536;
    rig.origin.script(kDownloadPath, stalled);
}

void fillJournal(MeasurementRig& rig) {
    Json records = Json::object();
    // The 500 unsent records fill the journal, and the next measurement must be refused for lack
    // of room.
    for (int n = 0; n < 500; ++n) {
        Json record = finishedRecord(n);
        records[record["id"].get<std::string>()] = record;
    }
    // The folder may not exist yet, since no measurement has written to the journal, and opening
    // the file would then fail.
    QDir().mkpath(rig.dir.path() + QStringLiteral("/diagnostics"));
    QFile file(rig.journalPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(Json{
        {"installation_id", "fedcba9876543210fedcba9876543210"},
        {"records", records}}.dump()));
}

// A missing file gives a null value, so a row that starts without a journal compares null with
// null. Only the records are compared; the installation id beside them plays no part.
Json recordsIn(const Json& journalFile) {
    return journalFile.is_object() && journalFile.contains("records") ? journalFile["records"]
                                                                      : Json();
}

// Each row describes one disturbance and its outcome: what the reading says, which requests were
// made and what the journal holds afterwards.
TEST(SpeedMeasurementTest, EdgeCasesEndInAReadingAndAFinishedRecord) {
    // Latency keeps its default, because the pings were answered before the stop. The bytes of an
    // unfinished download give no rate.
    const Expected stopped{.phase = CheckPhase::stopped,
                           .status = "cancelled",
                           .download = Has::none,
                           .upload = Has::none,
                           .uploadRequests = 0,
                           .probeRequests = 0};
    // Without a session there are no pings and no transfers, yet the probes still run, as they do
    // not need one; hence the default of two probe requests and the status "partial".
    const Expected sessionRefused{.phase = CheckPhase::partial,
                                  .status = "partial",
                                  .error = kUnfinished,
                                  .latency = Has::none,
                                  .download = Has::none,
                                  .upload = Has::none,
                                  .uploadRequests = 0};
    // A failed download alone stops nothing else: the four uploads and two probes are still
    // expected, and the reading carries no error sentence.
    const Expected downloadFailed{
        .phase = CheckPhase::partial, .status = "partial", .download = Has::none};

    const Row rows[] = {
        {.name = "a run as expected", .arrange = noArrangement, .drive = noDriving, .expected = {}},
        {.name = "a second measurement while one runs",
         .arrange = noArrangement,
         .drive =
             [](MeasurementRig& rig, const SharedFuture<SpeedReading>&) {
                 const auto second = test::startTask(rig.backend->measure(
                     [](const SpeedReading&) {},
                     []() {
                         ADD_FAILURE() << "the refused measurement samples nothing";
                         return kSmart;
                     }));
                 // The refusal must come at once, without waiting on the event loop.
                 ASSERT_TRUE(second.isReady());
                 try {
                     // Reading the result rethrows what the task failed with, so reaching the next
                     // line means that the second run was accepted.
                     second.result();
                     ADD_FAILURE() << "the second measurement ran";
                 } catch (const DiagnosticsException& refused) {
                     EXPECT_EQ(refused.message(), kAlreadyRunning);
                 }
             },
         .expected = {}},
        {.name = "a full journal",
         .arrange = fillJournal,
         .drive = noDriving,
         .expected = {.failure = kNotRecorded, .uploadRequests = 0, .probeRequests = 0}},
        {.name = "a disposed client",
         .arrange = [](MeasurementRig& rig) { rig.backend->dispose(); },
         .drive = noDriving,
         .expected = {.failure = kAlreadyRunning, .uploadRequests = 0, .probeRequests = 0}},
        {.name = "a stop before the measurement",
         .arrange = [](MeasurementRig& rig) { rig.backend->cancelMeasurement(); },
         .drive = noDriving,
         .expected = {}},
        {.name = "a stop during the download",
         .arrange = arrangeStalledDownload,
         .drive =
             [](MeasurementRig& rig, const SharedFuture<SpeedReading>&) {
                 // The stop has to meet a request that has reached the origin; sooner, it could
                 // fall into the pings and the row would test something else.
                 ASSERT_TRUE(rig.waitForHits(kDownloadPath, 1));
                 rig.stop();
             },
         .expected = stopped},
        {.name = "dispose during the download",
         .arrange = arrangeStalledDownload,
         .drive =
             [](MeasurementRig& rig, const SharedFuture<SpeedReading>&) {
                 ASSERT_TRUE(rig.waitForHits(kDownloadPath, 1));
                 rig.backend->dispose();
                 // Noted by hand, because the rig's stop() cancels and does not dispose.
                 rig.reportsAtStop = rig.progress.size();
             },
         .expected =
             [&stopped]() {
                 Expected e = stopped;
                 // A disposed client starts no upload, so the finished record just stays on the
                 // device.
                 e.receiptRequests = 0;
                 return e;
             }()},
        {.name = "a stop after two pings",
         .arrange = [](MeasurementRig& rig) { arrangeGatedPings(rig, 3); },
         .drive =
             [](MeasurementRig& rig, const SharedFuture<SpeedReading>&) {
                 answerPing(rig, 1, 20ms);
                 answerPing(rig, 2, 50ms);
                 // The third ping is left unanswered, so the latency must come from the two that
                 // were.
                 ASSERT_TRUE(rig.waitForHits(kPingPath, 3));
                 rig.stop();
             },
         .expected =
             [&stopped]() {
                 Expected e = stopped;
                 // Of 20 and 50 ms the upper one is taken, not their mean of 35.
                 e.latencyMs = 50;
                 return e;
             }()},
        {.name = "a stop after one ping",
         .arrange = [](MeasurementRig& rig) { arrangeGatedPings(rig, 2); },
         .drive =
             [](MeasurementRig& rig, const SharedFuture<SpeedReading>&) {
                 answerPing(rig, 1, 20ms);
                 ASSERT_TRUE(rig.waitForHits(kPingPath, 2));
                 rig.stop();
             },
         .expected =
             [&stopped]() {
                 Expected e = stopped;
                 // A single answered ping is enough for a latency.
                 e.latencyMs = 20;
                 return e;
             }()},
        {.name = "three pings",
         .arrange = [](MeasurementRig& rig) { arrangeGatedPings(rig, 3); },
         .drive =
             [](MeasurementRig& rig, const SharedFuture<SpeedReading>&) {
                 // The answers are deliberately out of order: 30, 10 and 20 ms sort to 10, 20, 30,
                 // and the middle one is 20.
                 answerPing(rig, 1, 30ms);
                 answerPing(rig, 2, 10ms);
                 answerPing(rig, 3, 20ms);
             },
         .expected = {.latencyMs = 20}},
        {.name = "429 on the session, with probes",
         .arrange =
             [](MeasurementRig& rig) {
                 rig.origin.script(kFormPath, ScriptedReply::withStatus(429));
             },
         .drive = noDriving,
         .expected = sessionRefused},
        {.name = "429 on the session, without probes",
         .withProbes = false,
         .arrange =
             [](MeasurementRig& rig) {
                 rig.origin.script(kFormPath, ScriptedReply::withStatus(429));
             },
         .drive = noDriving,
         .expected =
             [&sessionRefused]() {
                 Expected e = sessionRefused;
                 // With no probes either, the run has nothing to show, so the record says
                 // "failed", while the phase of the reading stays partial.
                 e.status = "failed";
                 e.probeRequests = 0;
                 return e;
             }()},
        {.name = "a download one byte short",
         .arrange =
             [](MeasurementRig& rig) {
                 // One of two parallel answers has 2,097,151 bytes and the other the full
                 // 2,097,152. A single wrong length is enough to void the whole direction.
                 rig.origin.script(kDownloadPath,
                                   std::vector{download(2'097'151), download(2'097'152)});
             },
         .drive = noDriving,
         .expected = downloadFailed},
        {.name = "a download one byte long",
         .arrange =
             [](MeasurementRig& rig) { rig.origin.script(kDownloadPath, download(2'097'153)); },
         .drive = noDriving,
         .expected = downloadFailed},
        {.name = "a download typed with a parameter",
         .arrange =
             [](MeasurementRig& rig) {
                 // Parameters after the media type do not matter, and the next row shows that
                 // capitals do not either; another type fails the download.
                 rig.origin.script(kDownloadPath,
                                   download(2'097'152, "application/octet-stream; charset=x"));
             },
         .drive = noDriving,
         .expected = {}},
        {.name = "a download typed in capitals",
         .arrange =
             [](MeasurementRig& rig) {
                 rig.origin.script(kDownloadPath, download(2'097'152, "Application/Octet-Stream"));
             },
         .drive = noDriving,
         .expected = {}},
        {.name = "a download typed as text",
         .arrange =
             [](MeasurementRig& rig) {
                 rig.origin.script(kDownloadPath, download(2'097'152, "text/plain"));
             },
         .drive = noDriving,
         .expected = downloadFailed},
        {.name = "an upload answered otherwise",
         .arrange =
             [](MeasurementRig& rig) { rig.origin.script(kUploadPath, ScriptedReply::ok("okay")); },
         .drive = noDriving,
         .expected = {.phase = CheckPhase::partial,
                      .status = "partial",
                      .upload = Has::none,
                      .uploadRequests = 2}},
        {.name = "the deadline during the download",
         .arrange = arrangeLateDownload,
         .drive = [](MeasurementRig& rig,
                     const SharedFuture<SpeedReading>&) { driveToTheDeadline(rig); },
         .expected = {.phase = CheckPhase::partial,
                      .status = "partial",
                      .error = kNoAnswerInTime,
                      .latencyMs = 23'000,
                      .download = Has::none,
                      .upload = Has::none,
                      .uploadRequests = 0,
                      .durationMs = 75'000}},
        {.name = "the deadline during the download, then a stop during the probes",
         .arrange =
             [](MeasurementRig& rig) {
                 arrangeLateDownload(rig);
                 // The gate "probe" is never opened, so the stop finds the first probe waiting and
                 // the second is never sent.
                 rig.origin.script(
                     kModelsPath, gated(ScriptedReply::withStatus(401, kExpectedRefusal), "probe"));
             },
         .drive =
             [](MeasurementRig& rig, const SharedFuture<SpeedReading>&) {
                 driveToTheDeadline(rig);
                 ASSERT_TRUE(rig.waitForHits(kModelsPath, 1));
                 // The stop comes after the deadline has already ended the transfers, so the
                 // record is "cancelled" and still carries an error sentence.
                 rig.stop();
             },
         .expected = {.phase = CheckPhase::stopped,
                      .status = "cancelled",
                      .error = kTookTooLong,
                      .latencyMs = 23'000,
                      .download = Has::none,
                      .upload = Has::none,
                      .uploadRequests = 0,
                      .probeRequests = 1}},
        {.name = "a connection that changes and changes back",
         .arrange =
             [](MeasurementRig& rig) {
                 // The second look sees another connection and later ones see the first again. The
                 // change must be remembered, so comparing just the start with the end would miss
                 // it.
                 rig.contexts = {kSmart, kDirect, kSmart};
             },
         .drive = noDriving,
         .expected = {.phase = CheckPhase::partial, .status = "partial", .routeChanged = true}},
        {.name = "a change seen only at the last look",
         .withProbes = false,
         .arrange =
             [](MeasurementRig& rig) {
                 // The start, ping, download, upload, after the transfers, after the probes.
                 rig.contexts = {kSmart, kSmart, kSmart, kSmart, kSmart, kSmart, kDirect};
             },
         .drive = noDriving,
         .expected = {.phase = CheckPhase::done, .probeRequests = 0, .routeChanged = true}},
        {.name = "a run past 180 s",
         .arrange = [](MeasurementRig& rig) { rig.heldVersion.emplace(); },
         .drive =
             [](MeasurementRig& rig, const SharedFuture<SpeedReading>&) {
                 // The whole 181 s pass while the measurement waits for the version. They count in
                 // the duration, which is capped at 180,000 ms, but the 75 s deadline must not end
                 // the run for them.
                 rig.clock.advance(181s);
                 rig.heldVersion->complete();
             },
         .expected = {.durationMs = 180'000}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh rig for each row gives it an empty folder, its own origin and a clock that has
        // not moved.
        MeasurementRig rig(row.withProbes);
        const Expected& expected = row.expected;
        row.arrange(rig);
        // Taken after the arrangement, so that records it wrote itself count as the state before
        // the run.
        const Json before = rig.journalFile();
        const auto running = rig.start();
        row.drive(rig, running);

        if (expected.failure) {
            try {
                test::waitReady(running);
                ADD_FAILURE() << "the measurement ran";
            } catch (const DiagnosticsException& refused) {
                EXPECT_EQ(refused.message(), *expected.failure);
            }
            EXPECT_TRUE(rig.origin.requests().empty()) << "nothing reached the network";
            EXPECT_EQ(recordsIn(rig.journalFile()), recordsIn(before));
            // A refused measurement leaves no record and starts no upload, so there is nothing
            // further to check or to wait for.
            continue;
        }
        const SpeedReading result = test::waitReady(running);
        EXPECT_EQ(phaseName(result.phase), std::string(phaseName(expected.phase)));
        EXPECT_EQ(result.error, expected.error);
        EXPECT_EQ(result.savedStatus, expected.saved);
        EXPECT_EQ(result.routeChanged, expected.routeChanged);
        EXPECT_EQ(result.latencyMs.has_value(), expected.latency == Has::some);
        if (expected.latencyMs) {
            EXPECT_EQ(result.latencyMs, expected.latencyMs);
        }
        EXPECT_EQ(result.downloadMbps.has_value(), expected.download == Has::some);
        EXPECT_EQ(result.uploadMbps.has_value(), expected.upload == Has::some);
        EXPECT_EQ(rig.requestsTo(kUploadPath).size(), expected.uploadRequests);
        EXPECT_EQ(rig.requestsTo(kModelsPath).size(), expected.probeRequests);
        if (rig.reportsAtStop) {
            EXPECT_EQ(rig.progress.size(), *rig.reportsAtStop) << "no report after a stop";
        }
        if (expected.receiptRequests) {
            EXPECT_EQ(rig.requestsTo(kReceiptPath).size(), *expected.receiptRequests);
        }

        // The journal holds the record finished, never running.
        const Json file = rig.journalFile();
        ASSERT_TRUE(file.contains("records"));
        ASSERT_EQ(file["records"].size(), 1u);
        const Json& record = file["records"][result.id.toStdString()];
        EXPECT_FALSE(record.contains("_running"));
        EXPECT_EQ(record["status"], expected.status);
        EXPECT_EQ(record["route_changed"], expected.routeChanged);
        // A value that was not measured is stored as null, so the record and the reading must
        // agree on what is missing.
        EXPECT_EQ(record["latency_ms"].is_null(), !result.latencyMs);
        EXPECT_EQ(record["download_mbps"].is_null(), !result.downloadMbps);
        EXPECT_EQ(record["services"], result.services.toJson());
        if (expected.durationMs) {
            EXPECT_EQ(record["duration_ms"], *expected.durationMs);
        }
        rig.settle();
    }
}
}  // namespace
}  // namespace quil
