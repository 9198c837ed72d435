// The support client's speed measurement: the round trip to the support server, the download and
// upload rates over whatever route the machine uses now, and the service probes, recorded in the
// measurement journal from the first moment and uploaded once finished.
#include "app/quil/data/diagnostics_io.h"

#include "app/core/async/timing.h"
#include "app/core/logging/logger.h"
#include "app/core/time/iso_time.h"
#include "app/core/utils/random_id.h"
#include "app/quil/data/diagnostics_io_internal.h"
#include "app/quil/data/measurement_journal.h"

#include <algorithm>
#include <random>
#include <utility>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::microseconds;

// Thrown for a second measurement and for a disposed client alike, so the screen cannot tell the
// two apart by the text.
const QString kAlreadyRunning = QStringLiteral("Проверка уже выполняется.");
// Covers every failure up to and including the journal's begin, a failed version lookup among
// them, not only a full journal.
const QString kNotRecorded = QStringLiteral(
    "Не удалось сохранить проверку на устройстве. Освободите место или дождитесь отправки "
    "очереди.");
// Travels in the final reading's error field and is not thrown, because by then the record exists
// and still has to be finished.
const QString kUnfinished =
    QStringLiteral("Не удалось завершить замер. Результат ошибки тоже сохранится.");
const QString kTookTooLong = QStringLiteral("Проверка заняла слишком много времени.");
const QString kNoAnswerInTime = QStringLiteral("Сервер замера скорости не ответил вовремя.");
const QString kSaved = QStringLiteral("Результат сохранён в диагностике");
const QString kSavedLocally = QStringLiteral("Сохранено на устройстве · ожидает отправки");
const QString kNotSaved =
    QStringLiteral("Не удалось сохранить результат. Повторите проверку позже.");

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("HttpDiagnosticsBackend"));
    return instance;
}

// Holds a flag set for as long as the holder lives.
class FlagMark {
public:
    // Keeps a reference, so the flag must outlive the holder; the destructor clears it on a return
    // and on an exception alike.
    explicit FlagMark(bool& flag) : m_flag(flag) { m_flag = true; }
    ~FlagMark() { m_flag = false; }
    FlagMark(const FlagMark&) = delete;
    FlagMark& operator=(const FlagMark&) = delete;

private:
    bool& m_flag;
};

// Monotonic time only, so a change of the wall clock cannot make an interval negative or too long.
microseconds since(const Clock& clock, MonoTime start) {
    return std::chrono::duration_cast<microseconds>(clock.monotonicNow() - start);
}

// The "n" of a speed request: the wall time in microseconds since the epoch, which keeps any
// cache on the way from answering.
QString requestStamp(const Clock& clock) {
    return QString::number(
        std::chrono::duration_cast<microseconds>(clock.now().time_since_epoch()).count());
}

// Bits per microsecond, which is Mbit/s.
double megabitsPerSecond(qint64 bytes, microseconds elapsed) {
    // For example, 2,097,152 bytes in 1,000,000 µs are 16,777,216 bits, or about 16.78 Mbit/s. The
    // floor of 1 µs keeps an elapsed time of zero from dividing by zero.
    return static_cast<double>(bytes) * 8.0 /
           static_cast<double>(std::max<qint64>(elapsed.count(), 1));
}

// The upload body: uniform random bytes from an ordinary generator, so that nothing on the way
// can compress it. Made before the upload's clock starts.
QByteArray uploadPayload() {
    // Leaving the buffer uninitialized is fine only because the loop below writes every byte of
    // it.
    QByteArray payload(HttpDiagnosticsBackend::kSpeedUploadBytes, Qt::Uninitialized);
    std::mt19937 generator{std::random_device{}()};
    for (qsizetype i = 0; i < payload.size(); i += 4) {
        const std::uint32_t word = generator();
        // Spreads one 32-bit word over four bytes, lowest first. The second bound matters only for
        // a size that is not a multiple of four; 1,048,576 bytes take exactly 262,144 words.
        for (qsizetype byte = 0; byte < 4 && i + byte < payload.size(); ++byte) {
            payload[i + byte] = static_cast<char>((word >> (8 * byte)) & 0xff);
        }
    }
    return payload;
}

// A value that was not measured is written as null, so it cannot be mistaken for a measured zero.
Json orNull(const std::optional<double>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The record of a measurement that has just begun: what the journal keeps should the process
// end before the measurement does.
Json startedRecord(const QString& id, WallTime startedAt, const QString& version,
                   const MeasurementContext& context) {
    // Already has every key the finished record sets, so finishing only replaces values and the
    // order of the keys stays the same.
    return Json{
        {"schema", 1},
        {"id", id.toStdString()},
        {"started_at", formatIsoUtc(startedAt).toStdString()},
        {"platform", "macos"},
        {"app_version", version.toStdString()},
        {"mode", context.mode.toStdString()},
        {"vpn_connected", context.vpnConnected},
        {"route_changed", false},
        {"status", "interrupted"},
        {"download_mbps", nullptr},
        {"upload_mbps", nullptr},
        {"latency_ms", nullptr},
        {"duration_ms", 0},
        {"services", Json::object()},
    };
}

// True when every probe key has exactly two results and all of them are `ok`.
bool allServicesOk(const ProbeUrls& probes, const ProbeResults& results) {
    // An empty probe set counts as ok, since there is nothing to fail. A key without results, or
    // with just one, does not, which is how probes cut off by a stop show up.
    return std::ranges::all_of(probes, [&results](const auto& entry) {
        const auto* found = results.find(entry.first);
        return found != nullptr && found->size() == 2 &&
               std::ranges::all_of(*found, [](const ServiceProbe& probe) {
                   return probe.status == ProbeStatus::ok;
               });
    });
}

}  // namespace

// One direction of the transfers, shared by its two workers: the request limit and the byte
// count hold across both.
struct HttpDiagnosticsBackend::Direction {
    explicit Direction(bool isUpload)
        : upload(isUpload), limit(isUpload ? kMostUploads : kMostDownloads) {}

    CheckPhase phase() const { return upload ? CheckPhase::upload : CheckPhase::download; }

    const bool upload;
    // Downloads add each chunk as it arrives, uploads a whole body once it is confirmed. Both
    // workers add to it, so the rate is that of the two together.
    qint64 moved = 0;
    // Also hands out the sequence numbers: a request takes the value before the increment.
    int started = 0;
    int completed = 0;
    // Set by either worker and read by both before each new request; one failed request voids the
    // whole direction.
    bool failed = false;
    const int limit;
    // Starting at zero, it holds the first throttled report back until 100 ms into the direction.
    microseconds lastReport{0};  // since `start`
    MonoTime start;
    // Requests take copies of this QByteArray, which share one buffer, so two uploads in flight do
    // not need two bodies.
    QByteArray payload;  // upload only
};

// The state of one measurement, shared by its steps.
struct HttpDiagnosticsBackend::MeasurementRun {
    // Disposal counts as a stop here, whereas the loops of the pings and transfers test the stop
    // request alone.
    bool stopping() const { return state->cancelRequested || state->disposed; }
    const Clock& clock() const { return *state->deps.clock; }

    // Samples the connection; a change from the start is kept for good.
    void checkRoute() {
        // Compared with the start and not with the previous sample, and never reset: a route that
        // changes and then returns still marks the measurement.
        if (!captureContext().sameRoute(startContext)) {
            routeChanged = true;
        }
    }

    // The route is sampled before the stop check, so a change is recorded even when no report goes
    // out any more.
    void report(CheckPhase phase) {
        checkRoute();
        if (stopping()) {
            return;
        }
        // A snapshot with copies of the results so far. The error and the saved status are left
        // out because only the final reading has them.
        SpeedReading reading{
            .phase = phase,
            .downloadMbps = download,
            .uploadMbps = upload,
            .latencyMs = latency,
            .services = *results,
            .id = id,
            .routeChanged = routeChanged,
        };
        onProgress(reading);
    }

    // The progress throttle of a direction: its running rate, at most once per 100 ms.
    void paint(Direction& direction) {
        // With the last report at 250 ms, a chunk at 340 ms is passed over (90 ms) and one at 360
        // ms is reported (110 ms). The bytes of a skipped call are not lost, as they are already
        // in the direction's total.
        const microseconds elapsed = since(clock(), direction.start);
        if (elapsed - direction.lastReport < kProgressInterval) {
            return;
        }
        // The rate shown is the average since the direction began, not since the last report. It
        // is written into the run's own field, which the result of the transfer later replaces.
        direction.lastReport = elapsed;
        (direction.upload ? upload : download) = megabitsPerSecond(direction.moved, elapsed);
        report(direction.phase());
    }

    std::shared_ptr<State> state;
    SpeedProgress onProgress;
    ContextSampler captureContext;
    QString id;
    WallTime startedAt;
    // The duration comes from here: the wall clock may jump during a measurement.
    MonoTime started;
    MeasurementContext startContext;
    Json record;
    // Shared with the probe set, which fills it while the reports read it; each report therefore
    // shows the results up to that moment.
    std::shared_ptr<ProbeResults> results = std::make_shared<ProbeResults>();
    // Not owned: it points into the frame of measureNetwork and is null outside it.
    HttpClient* client = nullptr;  // while the network part runs
    HttpHeaders sessionHeaders;
    // Holds the running rate while the direction runs, then its result; a direction without a
    // result empties it again.
    std::optional<double> download;
    std::optional<double> upload;
    std::optional<double> latency;
    bool timedOut = false;
    bool routeChanged = false;
};

QCoro::Task<SpeedReading> HttpDiagnosticsBackend::measure(SpeedProgress onProgress,
                                                          ContextSampler captureContext) {
    // The coroutine works on its own share of the state from here on, because the client object
    // may be gone by the time it resumes.
    std::shared_ptr<State> state = m_state;
    if (state->disposed || state->measuring) {
        throw DiagnosticsException(kAlreadyRunning);
    }
    // There is no suspension between the check above and this line, so two calls on the event loop
    // cannot both get past it. The local state is declared earlier and so outlives the mark that
    // refers into it.
    const FlagMark measuring(state->measuring);
    // Cleared only after the refusal check; a refused second call must not wipe out a stop meant
    // for the running measurement.
    state->cancelRequested = false;
    co_return co_await runMeasurement(state, std::move(onProgress), std::move(captureContext));
}

QCoro::Task<SpeedReading> HttpDiagnosticsBackend::runMeasurement(std::shared_ptr<State> state,
                                                                 SpeedProgress onProgress,
                                                                 ContextSampler captureContext) {
    if (state->disposed || state->measurementClient) {
        throw DiagnosticsException(kAlreadyRunning);
    }
    auto run = std::make_shared<MeasurementRun>();
    run->state = state;
    run->onProgress = std::move(onProgress);
    run->captureContext = std::move(captureContext);

    // Nothing touches the network before the journal holds the measurement.
    ErrorPtr refused;
    try {
        // The id, both start times and the starting route are taken before the first suspension,
        // so the version lookup and the journal write count towards the duration.
        run->id = measurementId();
        run->startedAt = run->clock().now();
        run->started = run->clock().monotonicNow();
        run->startContext = run->captureContext();
        // A stop that arrives during this wait or the journal write is not lost: the flag stays
        // set, and the network part checks it before its first request.
        const QString version = co_await state->deps.version();
        run->record = startedRecord(run->id, run->startedAt, version, run->startContext);
        co_await state->journal->begin(run->record);
    } catch (...) {
        refused = ErrorPtr::current();
    }
    if (refused) {
        // The kind only: a journal's error may name its file.
        logger().warning(QStringLiteral("speed measurement not recorded: ") +
                         QString::fromUtf8(refused->kindName().data(),
                                           static_cast<qsizetype>(refused->kindName().size())));
        // The screen gets the fixed sentence; the original error goes along as the cause.
        throw DiagnosticsException(kNotRecorded, refused);
    }

    // A failed session, ping or transfer comes back as a value, so the probes and the saving of
    // the record still follow.
    const bool networkFailed = co_await measureNetwork(run);
    std::optional<QString> error;
    if (networkFailed) {
        // Failures of the session and the pings are not shown themselves.
        if (!run->stopping()) {
            // After a stop a failing request is expected, as the stop closes the client, so it is
            // not presented as an error.
            error = kUnfinished;
        }
    } else if (run->timedOut) {
        error = kTookTooLong;
    }

    // The probes use clients of their own, so they run even when the network part failed or ran
    // out of time; only a stop or an empty probe set skips them.
    if (!run->stopping() && !state->probes.empty()) {
        run->report(CheckPhase::services);
        std::function<void()> onResult = [run]() { run->report(CheckPhase::services); };
        co_await runProbeSet(state, run->results, std::move(onResult));
    }
    run->checkRoute();

    // A stop outranks everything else. Otherwise done needs both rates, all services ok and an
    // unchanged route: 40 Mbit/s down and 12 up with one failed probe is partial. A missing
    // latency does not count against it.
    CheckPhase phase = CheckPhase::done;
    if (run->stopping()) {
        phase = CheckPhase::stopped;
    } else if (!run->download || !run->upload || !allServicesOk(state->probes, *run->results) ||
               run->routeChanged) {
        phase = CheckPhase::partial;
    }
    // Replaces whichever sentence was chosen above. When the time limit closes the client during a
    // ping, the ping's failure first gives the unfinished sentence, and this one then names the
    // actual cause.
    if (run->timedOut && !run->stopping()) {
        error = kNoAnswerInTime;
    }
    // Every probe has ended by now; what a probe left behind goes.
    const std::set<HttpClient*> probes = std::exchange(state->probeClients, {});
    // Walks a set already taken out of the state, so a change to the state's own set while a
    // client closes cannot disturb the loop.
    for (HttpClient* probe : probes) {
        probe->close();
    }
    run->checkRoute();

    // Starts from the record the journal was given at the beginning, so the id, start time,
    // version and mode stay those of the start.
    Json finished = run->record;
    std::string status = "partial";
    if (phase == CheckPhase::stopped) {
        status = "cancelled";
    } else if (phase == CheckPhase::done) {
        status = "complete";
    } else if (!run->download && !run->upload && run->results->empty()) {
        // Failed is reserved for a measurement that yielded nothing: one rate or a single probe
        // result, even a bad one, keeps it partial.
        status = "failed";
    }
    finished["status"] = status;
    finished["route_changed"] = run->routeChanged;
    finished["duration_ms"] =
        std::clamp<qint64>(since(run->clock(), run->started).count() / 1000, 0, kMostMeasurementMs);
    finished["download_mbps"] = orNull(run->download);
    finished["upload_mbps"] = orNull(run->upload);
    finished["latency_ms"] = orNull(run->latency);
    finished["services"] = run->results->toJson();
    logger().info(QStringLiteral("speed measurement ended: ") + QString::fromStdString(status));

    // Reached for stopped and failed measurements too, so their record does not stay at
    // interrupted.
    QString saved = co_await saveMeasurement(run, std::move(finished));
    SpeedReading reading{
        .phase = phase,
        .downloadMbps = run->download,
        .uploadMbps = run->upload,
        .latencyMs = run->latency,
        .error = error,
        .services = *run->results,
        .savedStatus = std::move(saved),
        .id = run->id,
        .routeChanged = run->routeChanged,
    };
    co_return reading;
}

QCoro::Task<bool> HttpDiagnosticsBackend::measureNetwork(std::shared_ptr<MeasurementRun> run) {
    State& state = *run->state;
    // The watchdog is the measurement's deadline: it closes the client, which fails whatever
    // request is in flight.
    OperationClient client(run->state, &State::measurementClient, kMeasurementLimit);
    // Must be set before the pings and transfers, which send their requests through this pointer.
    run->client = &*client;
    bool failed = false;
    try {
        // When a stop came before this point nothing is requested, and the part ends without a
        // failure and without values.
        if (!run->stopping()) {
            run->report(CheckPhase::ping);
            const SupportSession support = co_await session(run->state, *client);
            // Kept for the transfers; the pings go out without these headers.
            run->sessionHeaders = sessionHeaders(support);
            // The pings come before the transfers, so the measurement's own traffic does not
            // lengthen the round trips.
            run->latency = co_await pingLatency(run);
            // A download whose requests fail yields no value instead of throwing, so the upload
            // below is still tried.
            if (!state.cancelRequested) {
                run->download = co_await transfer(run, false);
            }
            // Once the time limit has closed the client, an upload could only fail, so its body is
            // not even made.
            if (!state.cancelRequested && !client.watchdogPassed()) {
                run->upload = co_await transfer(run, true);
            }
            run->checkRoute();
        }
    } catch (...) {
        failed = true;
        logger().info(QStringLiteral("speed measurement cut short: ") +
                      ErrorPtr::current()->toString());
    }
    // Has to be read while the operation client still exists; the caller learns of the time limit
    // only through this field.
    run->timedOut = client.watchdogPassed();
    run->client = nullptr;
    co_return failed;
}

QCoro::Task<std::optional<double>> HttpDiagnosticsBackend::pingLatency(
    std::shared_ptr<MeasurementRun> run) {
    const State& state = *run->state;
    std::vector<double> times;
    // One ping after another, never side by side, so they do not delay each other.
    for (int i = 0; i < kPings && !state.cancelRequested; ++i) {
        const MonoTime start = run->clock().monotonicNow();
        try {
            SupportRequest get;
            auto reply = co_await request(run->state, *run->client,
                                          QStringLiteral("ping?n=") + requestStamp(run->clock()),
                                          std::move(get));
            // The body is read to its end before the time is taken, so a ping covers the whole
            // reply and not only its head.
            co_await text(std::move(reply), kMostSpeedReplyBytes);
        } catch (...) {
            // A stop fails the ping in flight; the pings that completed still count.
            if (!state.cancelRequested) {
                // Without a stop, one failed ping ends the whole network part, and no transfer
                // starts.
                throw;
            }
            break;
        }
        // Milliseconds with their fraction: 23,450 µs become 23.45.
        times.push_back(static_cast<double>(since(run->clock(), start).count()) / 1000.0);
    }
    if (times.empty()) {
        co_return std::nullopt;
    }
    std::ranges::sort(times);
    // The median, so one slow ping does not spoil the result: 18, 21 and 90 ms give 21. If a stop
    // left only two, the index is 1 and the larger one is taken.
    co_return times[times.size() / 2];
}

QCoro::Task<std::optional<double>> HttpDiagnosticsBackend::transfer(
    std::shared_ptr<MeasurementRun> run, bool upload) {
    auto direction = std::make_shared<Direction>(upload);
    if (upload) {
        direction->payload = uploadPayload();
    }
    direction->start = run->clock().monotonicNow();
    // Shows the new phase at once, before any byte has moved and without the 100 ms throttle.
    run->report(direction->phase());
    // Both workers are started before either is awaited, so their requests overlap.
    const auto first = SharedFuture<void>::fromTask(transferWorker(run, direction));
    const auto second = SharedFuture<void>::fromTask(transferWorker(run, direction));
    co_await first;
    // Both must have ended before the result is read: the other worker may still be adding bytes,
    // and it uses a client that closes soon after.
    co_await second;
    if (direction->failed || run->state->cancelRequested || direction->completed == 0) {
        co_return std::nullopt;
    }
    // The time includes opening the requests and waiting for their heads. Eight downloads,
    // 16,777,216 bytes, in 3.2 s give about 41.9 Mbit/s.
    co_return megabitsPerSecond(direction->moved, since(run->clock(), direction->start));
}

QCoro::Task<void> HttpDiagnosticsBackend::transferWorker(std::shared_ptr<MeasurementRun> run,
                                                         std::shared_ptr<Direction> direction) {
    const State& state = *run->state;
    // The window limits only the start of requests: one begun at 3.9 s still runs to its end, and
    // its bytes and time both count.
    while (!state.cancelRequested && !direction->failed && direction->started < direction->limit &&
           since(run->clock(), direction->start) < kTransferWindow) {
        // Nothing suspends between the loop's check and this increment, so the two workers cannot
        // take the same number or exceed the limit together.
        const int sequence = direction->started++;
        try {
            co_await transferOnce(run, direction, sequence);
        } catch (...) {
            // Ends both workers after their current request; the direction then has no result.
            direction->failed = true;
            // Goes back to the loop condition, which now sees the failure and ends this worker.
            continue;
        }
        ++direction->completed;
        run->paint(*direction);
    }
}

QCoro::Task<void> HttpDiagnosticsBackend::transferOnce(std::shared_ptr<MeasurementRun> run,
                                                       std::shared_ptr<Direction> direction,
                                                       int sequence) {
    // Gives, for example, "speed/download?n=1700000000000000-3". The sequence number keeps two
    // requests apart even when both workers build their paths in the same microsecond.
    const QString path =
        QStringLiteral("speed/%1?n=%2-%3")
            .arg(direction->upload ? QStringLiteral("upload") : QStringLiteral("download"),
                 requestStamp(run->clock()))
            .arg(sequence);
    SupportRequest options{.headers = run->sessionHeaders};
    if (direction->upload) {
        options.method = "POST";
        options.headers.push_back({"content-type", "application/octet-stream"});
        options.body = direction->payload;
        auto reply = co_await request(run->state, *run->client, path, std::move(options));
        const QString answer = co_await text(std::move(reply), kMostSpeedReplyBytes);
        // A 200 alone is not enough: the bytes count only when the body is "ok", apart from
        // surrounding white space.
        if (answer.trimmed() != QLatin1String("ok")) {
            throw FormatException(QStringLiteral("Upload not confirmed"));
        }
        // The whole body is added at once, so the running upload rate moves in steps of 1 MiB and
        // not smoothly as the download's does.
        direction->moved += kSpeedUploadBytes;
        co_return;
    }

    auto reply = co_await request(run->state, *run->client, path, std::move(options));
    if (reply->head().mediaType() != "application/octet-stream") {
        reply->end();
        throw FormatException(QStringLiteral("Download is not an octet stream"));
    }
    // Counted, never kept.
    qint64 received = 0;
    while (const auto chunk = co_await reply->next()) {
        received += chunk->size();
        // Checked before the chunk is added to the direction's total, so the chunk that goes over
        // the limit is never counted.
        if (received > kSpeedDownloadBytes) {
            reply->end();
            throw FormatException(QStringLiteral("Download too long"));
        }
        direction->moved += chunk->size();
        run->paint(*direction);
    }
    // A body that ends early is a failure and not a smaller sample; it voids the direction
    // although its chunks were already counted and shown.
    if (received != kSpeedDownloadBytes) {
        throw FormatException(QStringLiteral("Download too short"));
    }
}

QCoro::Task<QString> HttpDiagnosticsBackend::saveMeasurement(std::shared_ptr<MeasurementRun> run,
                                                             Json finished) {
    const std::shared_ptr<State> state = run->state;
    ErrorPtr failure;
    try {
        // Comes before the upload starts, since the upload sends only what the journal holds as
        // finished.
        co_await state->journal->finish(std::move(finished));
        if (state->disposed) {
            // The finished record is already in the journal at this point, so nothing is lost by
            // not starting an upload.
            co_return kSavedLocally;
        }
        // The upload goes on in the background when the wait ends.
        const SharedFuture<void> upload = startHistorySync(state);
        try {
            co_await withTimeout(upload, kSavedWait, *state->deps.scheduler,
                                 QStringLiteral("measurement upload"));
        } catch (const TimeoutException&) {
            // Still running: the journal tells whether this record went.
        }
        // The end of the upload run proves nothing about this record: a run ends quietly on a
        // failure and takes at most 20 records, oldest first. Only its absence from the pending
        // ones shows that it went.
        const std::vector<Json> pending = co_await state->journal->pending();
        const std::string id = run->id.toStdString();
        const bool waiting = std::ranges::any_of(
            pending, [&id](const Json& record) { return record.value("id", "") == id; });
        co_return waiting ? kSavedLocally : kSaved;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    logger().warning(QStringLiteral("speed measurement not saved: ") +
                     QString::fromUtf8(failure->kindName().data(),
                                       static_cast<qsizetype>(failure->kindName().size())));
    // A failure to save becomes a sentence in the reading and not an exception, so the measured
    // values still reach the screen.
    co_return kNotSaved;
}

}  // namespace quil
