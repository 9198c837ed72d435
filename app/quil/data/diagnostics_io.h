#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/error/app_error.h"
#include "app/core/events/event_uploader.h"
#include "app/core/http/http_client_factory.h"
#include "app/core/time/clock.h"
#include "app/quil/data/native_access_storage.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/access_session.h"
#include "app/quil/domain/diagnostics.h"
#include "app/quil/domain/openai_probe.h"

#include <qcoro/qcorotask.h>

#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

class AppLogJournal;
class MeasurementJournal;

// The support client's error for the user: one ready Russian sentence the screens show unchanged.
QUIL_DECLARE_ERROR_KIND(DiagnosticsException, AppError)

// How a screen follows a speed measurement: each progress report as it comes. Must not throw.
using SpeedProgress = std::function<void(const SpeedReading&)>;
// The connection at this moment, as the screen sees it. Must not throw.
using ContextSampler = std::function<MeasurementContext()>;

// The support client as the screens see it.
class DiagnosticsBackend {
public:
    virtual ~DiagnosticsBackend() = default;
    // Runs one speed measurement and yields its final reading, also when it was stopped or the
    // network failed it. `onProgress` is never called after a stop nor after the final reading;
    // `captureContext` is sampled at the start and at every route check. Fails only with
    // DiagnosticsException "Проверка уже выполняется." (one runs, or the client is disposed) or
    // the sentence for a journal that could not record the measurement.
    virtual QCoro::Task<SpeedReading> measure(SpeedProgress onProgress,
                                              ContextSampler captureContext) = 0;
    // Hands the journal's finished measurements to the service. Never fails: what does not go now
    // goes with a later call. Callers during a run share it.
    virtual SharedFuture<void> syncHistory() = 0;
    // Sends the user's problem report with the picture of the app's state in `context`; completes
    // once the service confirmed it. Fails with a DiagnosticsException, whose sentence the screen
    // shows: the text is kept for another try.
    virtual QCoro::Task<void> sendReport(ReportContext context, QString description,
                                         QString modeLabel) = 0;
    // Asks the running measurement to stop; with none running, only notes the request.
    virtual void cancelMeasurement() = 0;
    // Final: aborts what runs and refuses what comes.
    virtual void dispose() = 0;
};

// The fields of a support form page, fresh for each operation and never kept beyond it. The
// csrf is a session secret: it goes only into the operation's own requests.
struct SupportSession {
    QString csrf;        // 32 to 128 of [A-Za-z0-9_-], equal to the "vaziz_feedback_csrf" cookie
    QString requestKey;  // 32 lower-case hexadecimal digits
    QString startedAt;   // 10 ASCII digits, passed back unchanged
};

// Whether a request may carry the user's access grant: a POST over https to the service's host
// and port, without user information, to exactly "/support/submit" or "/support/app-events".
bool carriesAccessGrant(const QByteArray& method, const QUrl& url, const ServiceOrigin& origin);

// The app's gateway to the service's support endpoints below "https://<service host>/support/".
// Every operation makes its own HTTP client (10 s to connect, user agent "QuilVPN/0.1", direct,
// replies never decompressed), marks its kind busy through the client's slot, opens a fresh
// support session on it, and closes the client by force on every way out. The grant travels only
// in the "authorization" header of the two POSTs that may carry it; neither it nor the session's
// csrf reaches a log line or an error text. Lives on the event loop. Its state is shared with the
// operations it started, so they may outlive the object; the owner disposes it when done.
class HttpDiagnosticsBackend final : public DiagnosticsBackend, public EventUploader {
public:
    using VersionLookup = std::function<QCoro::Task<QString>()>;
    using DeviceSnapshotLookup = std::function<QCoro::Task<nlohmann::ordered_json>()>;

    // What the client needs of its surroundings. The clock and scheduler must outlive every
    // operation.
    struct Dependencies {
        HttpClientFactory clients;  // the service's trust
        ServiceOrigin origin;
        Clock* clock = nullptr;
        Scheduler* scheduler = nullptr;
        // Where the access record is read; none (a host without a native side) sends no grant.
        std::optional<NativeAccessStorage> accessStorage;
        VersionLookup version;  // the installed "version+build"
        // The device snapshot a problem report carries; none: the installed native side's.
        DeviceSnapshotLookup deviceSnapshot;
    };

    static constexpr auto kUserAgent = "QuilVPN/0.1";
    // The client's step limits. Curl opens a request and waits for its head in one go, so the
    // time to open (12 s, connection included) and the time to the head (12 s) are one head
    // limit of their sum; the 10 s to connect stay curl's own inside it.
    static constexpr Duration kConnectLimit = std::chrono::seconds(10);
    static constexpr Duration kHeadLimit = std::chrono::seconds(24);
    static constexpr Duration kIdleLimit = std::chrono::seconds(12);
    static constexpr std::size_t kMostReplyBytes = 1'048'576;
    static constexpr std::size_t kMostEvents = 40;
    static constexpr std::size_t kMostReceiptBytes = 8'192;
    static constexpr Duration kEventUploadLimit = std::chrono::seconds(35);
    static constexpr std::size_t kMostMeasurementsPerRun = 20;
    // One measurement upload run, whatever its requests do within their own limits (a page
    // trickled a byte at a time passes each of them): then it ends as failed, its records stay
    // pending, and the next call starts afresh. Shorter than the home's 300 s between calls, so
    // a stuck run never holds back the next one.
    static constexpr Duration kHistoryRunLimit = std::chrono::minutes(3);
    static constexpr std::size_t kMostMeasurementReceiptBytes = 1'024;
    // One probe, its redirects included.
    static constexpr Duration kProbeLimit = std::chrono::seconds(8);
    static constexpr int kMostProbeRedirects = 3;
    // A probe reads no further into a body than this.
    static constexpr std::size_t kMostProbeBodyBytes = 65'536;
    static constexpr Duration kReportLimit = std::chrono::seconds(30);
    // Each source of a report's client information; a late one is left out.
    static constexpr Duration kReportSourceLimit = std::chrono::seconds(2);
    // The network part of a measurement, from its session to its last transfer.
    static constexpr Duration kMeasurementLimit = std::chrono::seconds(75);
    static constexpr int kPings = 3;
    // A ping's reply and an upload's answer.
    static constexpr std::size_t kMostSpeedReplyBytes = 1'024;
    static constexpr qint64 kSpeedDownloadBytes = 2'097'152;
    static constexpr qint64 kSpeedUploadBytes = 1'048'576;
    // Requests of a direction, over both of its workers.
    static constexpr int kMostDownloads = 8;
    static constexpr int kMostUploads = 4;
    // A direction starts no request once this has passed since its start.
    static constexpr std::chrono::microseconds kTransferWindow = std::chrono::milliseconds(4'000);
    // The least time between two progress reports of a direction.
    static constexpr std::chrono::microseconds kProgressInterval = std::chrono::milliseconds(100);
    // How long a finished measurement waits for its own upload before it says it is pending.
    static constexpr Duration kSavedWait = std::chrono::seconds(5);
    static constexpr qint64 kMostMeasurementMs = 180'000;

    // No input or output: the journal (one without a folder when none is given) is read by the
    // operations. A journal with a folder brings the event journal of its sibling "events".
    explicit HttpDiagnosticsBackend(Dependencies deps, std::shared_ptr<MeasurementJournal> journal = nullptr,
                                    ProbeUrls probes = {});
    ~HttpDiagnosticsBackend() override;
    HttpDiagnosticsBackend(const HttpDiagnosticsBackend&) = delete;
    HttpDiagnosticsBackend& operator=(const HttpDiagnosticsBackend&) = delete;

    // Sends 1 to 40 product event records to "app-events" and answers the ids of the service's
    // valid receipt, each once. Refuses with StateError "Log upload unavailable", without any
    // traffic, when disposed, while an upload runs, or for an empty or larger batch. Every other
    // failure is an error the event service keeps to itself; the whole upload ends within 35 s.
    QCoro::Task<QSet<QString>> uploadAppEvents(std::vector<nlohmann::ordered_json> records) override;

    // Sends the journal's pending measurements, oldest first and at most 20, each to
    // "measurements" on one support session, and removes each one whose receipt confirms it
    // before sending the next. A failure ends the run quietly; a disposed client sends nothing.
    SharedFuture<void> syncHistory() override;

    // The measurement's last step: runs every key of the probe set side by side and a key's URLs
    // one after another, each probe on a client of its own within 8 s. After each result the
    // key's results so far go into `results` and `onResult` is called. A stop or `dispose` turns
    // the probes in flight and those still to come into `cancelled`. Never fails.
    QCoro::Task<void> runProbes(std::shared_ptr<ProbeResults> results,
                                std::function<void()> onResult);

    // One report at a time: while one runs, and after `dispose`, a report is refused with
    // "Сообщение уже отправляется."; a trimmed description outside 3 to 300 UTF-16 code units
    // with "Опишите проблему: от 3 до 300 символов.". Neither sends anything. A resent report
    // (same text and label, or same text and site check) keeps the request key of its first
    // attempt until one is confirmed. The whole report ends within 30 s.
    QCoro::Task<void> sendReport(ReportContext context, QString description,
                                 QString modeLabel) override;

    // One at a time: refused while one runs and after `dispose`. The record goes into the
    // journal before any request; the session, three pings, the download and the upload then run
    // on the measurement's own client within 75 s, the probes after it, and the finished record
    // is uploaded with a wait of at most 5 s.
    QCoro::Task<SpeedReading> measure(SpeedProgress onProgress,
                                      ContextSampler captureContext) override;
    // Sets the stop request (which the next measurement clears) and closes the running
    // measurement's client and its probes' clients, which fails the step in flight.
    void cancelMeasurement() override;
    void dispose() override;

    // The installed "version+build".
    QCoro::Task<QString> version() const;

    MeasurementJournal& journal() const;
    // The product event journal's reader for reports; none without a journal folder.
    const std::shared_ptr<AppLogJournal>& eventJournal() const;
    const ProbeUrls& probes() const;
    // "https://<service host>:<port>/support/".
    const QUrl& baseUri() const;

private:
    struct State;
    class OperationClient;
    struct MeasurementRun;
    struct Direction;

    struct SupportRequest {
        QByteArray method = "GET";
        HttpHeaders headers;  // each replaces an earlier header of its name
        std::optional<QByteArray> body;
    };

    static QCoro::Task<QSet<QString>> uploadEvents(std::shared_ptr<State> state,
                                                   std::vector<nlohmann::ordered_json> records);
    static SharedFuture<void> startHistorySync(std::shared_ptr<State> state);
    static QCoro::Task<void> flushHistory(std::shared_ptr<State> state);
    static QCoro::Task<void> uploadPending(std::shared_ptr<State> state, HttpClient& client);

    static QCoro::Task<void> runProbeSet(std::shared_ptr<State> state,
                                         std::shared_ptr<ProbeResults> results,
                                         std::function<void()> onResult);
    static QCoro::Task<void> probeKey(std::shared_ptr<State> state, QString key, QStringList urls,
                                      std::shared_ptr<ProbeResults> results,
                                      std::function<void()> onResult);
    // Never fails: every failure becomes the probe's result.
    static QCoro::Task<ServiceProbe> probe(std::shared_ptr<State> state, QString url, bool openAi);
    static QCoro::Task<ServiceProbe> requestResource(std::shared_ptr<State> state,
                                                     HttpClient& client, QString url, bool openAi,
                                                     MonoTime start);

    static QCoro::Task<void> submitReport(std::shared_ptr<State> state, ReportContext context,
                                          QString description, QString modeLabel);
    // The client information of a report, its sources gathered side by side, each within 2 s;
    // never fails: a failure as a whole gives the fallback object.
    static QCoro::Task<nlohmann::ordered_json> clientInformation(std::shared_ptr<State> state,
                                                                 ReportContext context);

    static QCoro::Task<SpeedReading> runMeasurement(std::shared_ptr<State> state,
                                                    SpeedProgress onProgress,
                                                    ContextSampler captureContext);
    // The session, pings and transfers on the measurement's client; true when an error ended them.
    static QCoro::Task<bool> measureNetwork(std::shared_ptr<MeasurementRun> run);
    // The latency of up to three pings; a stop ends them and keeps those that completed.
    static QCoro::Task<std::optional<double>> pingLatency(std::shared_ptr<MeasurementRun> run);
    // Mbit/s, or none when a request failed, a stop came or nothing completed.
    static QCoro::Task<std::optional<double>> transfer(std::shared_ptr<MeasurementRun> run,
                                                       bool upload);
    static QCoro::Task<void> transferWorker(std::shared_ptr<MeasurementRun> run,
                                            std::shared_ptr<Direction> direction);
    static QCoro::Task<void> transferOnce(std::shared_ptr<MeasurementRun> run,
                                          std::shared_ptr<Direction> direction, int sequence);
    // Finishes the record in the journal and tells where the result stands.
    static QCoro::Task<QString> saveMeasurement(std::shared_ptr<MeasurementRun> run,
                                                nlohmann::ordered_json finished);

    static QCoro::Task<SupportSession> session(std::shared_ptr<State> state, HttpClient& client);
    // The reply once its head is in: 200 only; 429 and every other status are sentences.
    static QCoro::Task<std::shared_ptr<HttpStreamedResponse>> request(std::shared_ptr<State> state,
                                                                      HttpClient& client, QString path,
                                                                      SupportRequest options);
    // The whole body as strict UTF-8 under `limit` bytes; a read that stops early ends the body.
    static QCoro::Task<QString> text(std::shared_ptr<HttpStreamedResponse> reply,
                                     std::size_t limit = kMostReplyBytes);
    static QCoro::Task<std::optional<AccessSession>> diagnosticSession(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

}  // namespace quil
