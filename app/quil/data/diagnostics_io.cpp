/*
 * Talks to the support service over HTTP and measures whether probe URLs can be reached. Event,
 * report and history uploads share one path: session() loads the support page for its token,
 * request() posts with it, text() reads the reply, and a check of that reply decides whether the
 * upload counts. Probes skip the session and turn each outcome into a ProbeStatus. Operations work
 * on a shared State, which outlives the client object while they run and holds the client slots,
 * the cancel and dispose flags and the pending report key. A used slot turns away a second report
 * or event upload, and dispose() closes the clients in the slots.
 */
#include "app/quil/data/diagnostics_io.h"

#include "app/core/async/shared_future.h"
#include "app/core/async/shared_run.h"
#include "app/core/async/timing.h"
#include "app/core/events/app_log_journal.h"
#include "app/core/http/exchange_client.h"
#include "app/core/logging/logger.h"
#include "app/core/utils/validators.h"
#include "app/quil/data/device_snapshot.h"
#include "app/quil/data/diagnostics_io_internal.h"
#include "app/quil/data/diagnostics_report.h"
#include "app/quil/data/measurement_journal.h"
#include "app/quil/data/subscription_exchange.h"
#include "app/utils/bounded_json.h"
#include "app/utils/text_codec.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <set>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

const QString kPreparationFailed = QStringLiteral("Не удалось подготовить проверку. Попробуйте позже.");
const QString kBusy = QStringLiteral("Сервер проверки занят. Повторите чуть позже.");
const QString kRefused = QStringLiteral("Сервер не принял запрос. Попробуйте позже.");
const QString kUnreadable = QStringLiteral("Не удалось прочитать ответ сервера.");
const QString kUploadUnavailable = QStringLiteral("Log upload unavailable");
constexpr auto kCsrfCookie = "vaziz_feedback_csrf";
// A receipt is two keys deep; other keys are ignored, but not without bound.
constexpr int kMostReplyDepth = 16;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("HttpDiagnosticsBackend"));
    return instance;
}

// Replaces a header of the same name, whatever its case, so the last call wins. request() relies
// on this order: its defaults come first, then the caller's headers, then the access grant.
void setHeader(HttpHeaders& headers, const QByteArray& name, const QByteArray& value) {
    std::erase_if(headers, [&name](const HttpHeader& header) {
        return header.name.compare(name, Qt::CaseInsensitive) == 0;
    });
    headers.push_back({name, value});
}

// The value of the first "vaziz_feedback_csrf" cookie the reply sets, or empty.
QString csrfCookie(const HttpResponse& head) {
    for (const QByteArray& line : head.headerValues("Set-Cookie")) {
        const QByteArray pair = line.split(';').front();
        const qsizetype equals = pair.indexOf('=');
        // A pair without "=" or with another name is passed over. The name is compared with its
        // case, after trimming.
        if (equals < 0 || pair.left(equals).trimmed() != kCsrfCookie) {
            continue;
        }
        QByteArray value = pair.mid(equals + 1).trimmed();
        // Only the outer pair of quotes goes, so "abc" in quotes becomes abc. The size check keeps
        // a lone quote mark from counting as both ends.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        return QString::fromLatin1(value);
    }
    return {};
}

// The captured value of the first hidden field named `name`, or empty.
QString hiddenField(const QString& page, const QString& name) {
    // The name goes into the pattern as it is, so callers pass plain names without regex
    // characters. The two attributes must stand side by side in this order: name="csrf"
    // value="abc" gives abc.
    const QRegularExpression pattern(QStringLiteral("name=\"%1\" value=\"([^\"]+)\"").arg(name));
    return pattern.match(page).captured(1);
}

// The pattern must cover the text from end to end: "[0-9]{10}" takes ten digits and refuses
// eleven, where a plain search would find ten of them inside.
bool matchesWhole(const QString& text, const char* pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)))
        .match(text)
        .hasMatch();
}

// The ids a receipt acknowledges, each once in the order of first appearance, when it is valid
// for the batch whose ids are `sent`.
QSet<QString> acknowledgedIds(const QString& receipt, const std::set<std::string>& sent) {
    const std::string text = receipt.toStdString();
    const auto parsed = parseBoundedJson(text, kMostReplyDepth);
    if (!parsed || !parsed->is_object()) {
        throw FormatException(QStringLiteral("Receipt is not a JSON object"));
    }
    const auto ids = parsed->find("ids");
    // The element types are checked first because get<std::string>() below throws a JSON error on
    // anything but a text. An empty list passes and acknowledges nothing.
    if (ids == parsed->end() || !ids->is_array() ||
        !std::ranges::all_of(*ids, [](const Json& id) { return id.is_string(); })) {
        throw FormatException(QStringLiteral("Receipt ids are not a list of texts"));
    }
    // One unknown id spoils the whole receipt. With a and b sent, ids [a] acknowledges a alone,
    // while [a, c] throws and acknowledges neither.
    const auto saved = parsed->find("saved");
    if (saved == parsed->end() || !saved->is_boolean() || !saved->get<bool>() ||
        !std::ranges::all_of(*ids, [&sent](const Json& id) { return sent.contains(id.get<std::string>()); })) {
        throw FormatException(QStringLiteral("Invalid receipt"));
    }
    QSet<QString> acknowledged;
    for (const Json& id : *ids) {
        acknowledged.insert(QString::fromStdString(id.get<std::string>()));
    }
    return acknowledged;
}

// Whether the receipt of an uploaded measurement confirms that record: a JSON object whose "saved"
// is true and whose "id" is the record's.
bool confirms(const QString& receipt, const Json& record) {
    const auto parsed = parseBoundedJson(receipt.toStdString(), kMostReplyDepth);
    if (!parsed || !parsed->is_object()) {
        return false;
    }
    const auto saved = parsed->find("saved");
    const auto id = parsed->find("id");
    const auto recordId = record.find("id");
    // Comparing JSON values needs no type check on "saved": the number 1 or the text "true" is
    // simply not equal to true. Since the receipt's id must be a text, a match also proves that
    // the record's id is one, which uploadPending() relies on.
    return saved != parsed->end() && *saved == true && id != parsed->end() && id->is_string() &&
           recordId != record.end() && *id == *recordId;
}

// Milliseconds since `start`, from whole microseconds.
double millisecondsSince(const Clock& clock, MonoTime start) {
    // The cast drops what is below a microsecond: 1234567 ns become 1234 µs, returned as 1.234.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(clock.monotonicNow() - start);
    return static_cast<double>(elapsed.count()) / 1000.0;
}

// Other 3xx codes, such as 304, are not followed and are judged like a final reply.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int portOf(const QUrl& url) {
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

// A probe follows a redirect only within the origin it started on, and never to a URL that
// carries user information.
bool mayFollow(const QUrl& first, const QUrl& target) {
    return target.isValid() && target.scheme() == first.scheme() && target.host() == first.host() &&
           portOf(target) == portOf(first) && target.userInfo().isEmpty();
}

// The generic verdict on a reply: the expected media type is an image for a ".jpg" or ".png"
// path and a text otherwise.
ProbeStatus classifyReply(const QUrl& url, int status, const QByteArray& mediaType,
                          std::size_t bodyBytes) {
    const QString path = url.path();
    const bool image = path.endsWith(QLatin1String(".jpg")) || path.endsWith(QLatin1String(".png"));
    // Success needs a body as well as the right type. A 200 with no bytes, or with "text/html" for
    // a ".png" path, falls through to unexpected at the end, while a 204 ends as httpError.
    if (status == 200 && bodyBytes > 0 && mediaType.startsWith(image ? "image/" : "text/")) {
        return ProbeStatus::ok;
    }
    // These codes are kept apart from httpError: the server answered but declined to serve this
    // request. A 404 or 500 is not among them and falls through.
    if (status == 401 || status == 403 || status == 429 || status == 451) {
        return ProbeStatus::restricted;
    }
    return status == 200 ? ProbeStatus::unexpected : ProbeStatus::httpError;
}

// Problem report.

const QString kReportRunning = QStringLiteral("Сообщение уже отправляется.");
const QString kReportLength = QStringLiteral("Опишите проблему: от 3 до 300 символов.");
const QString kReportNotAccepted =
    QStringLiteral("Сообщение не принято. Текст сохранён — попробуйте позже.");
const QString kSiteCheckUnconfirmed = QStringLiteral(
    "Получение проверки сайта не подтверждено. Отчёт сохранён — попробуйте ещё раз.");
const QString kReportUnconfirmed =
    QStringLiteral("Не удалось подтвердить отправку. Текст сохранён — попробуйте ещё раз.");

// Runs a report source to its end, holding the source (and what it captured) until then, even
// when the report stopped waiting for it.
template <typename T>
QCoro::Task<T> runSource(std::function<QCoro::Task<T>()> source) {
    // As a parameter, the source lives in this coroutine's own frame. Awaiting source() straight
    // from optionalSource() would tie the closure to a frame that ends at the time limit, while
    // the task may still be using the captures.
    co_return co_await source();
}

// The source's value, or none when it fails or takes longer than its limit.
template <typename T>
QCoro::Task<std::optional<T>> optionalSource(std::function<QCoro::Task<T>()> source,
                                             Scheduler& scheduler, QString name) {
    ErrorPtr failure;
    try {
        co_return co_await withTimeout(runSource(std::move(source)),
                                       HttpDiagnosticsBackend::kReportSourceLimit, scheduler, name);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // The kind only: a journal's parse error may quote the file.
    logger().info(
        QStringLiteral("report source %1 left out: %2")
            .arg(name, QString::fromUtf8(failure->kindName().data(),
                                         static_cast<qsizetype>(failure->kindName().size()))));
    co_return std::nullopt;
}

// The reply page's verdict on a report: nothing when it confirms the report (and the site
// check's id, when one went with it), else the sentence for the user.
std::optional<QString> reportReplyProblem(const QString& page,
                                          const std::optional<SiteDiagnosticRecord>& site) {
    // Status 200 alone proves nothing, as a page that turns the report down can carry it too, so
    // both marks of the thank-you page are required. This test comes first: a report that was not
    // accepted is named as such even when a site check went with it.
    if (!page.contains(QStringLiteral("class=\"card thanks\"")) ||
        !page.contains(QStringLiteral("Сообщение отправлено."))) {
        return kReportNotAccepted;
    }
    // The tag is searched for with the id of the check that was sent, so a page that confirms a
    // different check does not count.
    if (site && !page.contains(QStringLiteral("<meta name=\"quil-site-diagnostic-id\" content=\"") +
                               site->result().id() + QStringLiteral("\">"))) {
        return kSiteCheckUnconfirmed;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// A running probe's client in the client's set of probe clients, from the probe's start to its
// end, so that a stop can close it.
class ProbeMembership {
public:
    // Keeps a reference to the set and a pointer to the client, so both must outlive this object.
    // probe() declares it after the client for that reason: it is destroyed first, and the set
    // never holds a pointer to a client already gone.
    ProbeMembership(std::set<HttpClient*>& set, HttpClient& client)
        : m_set(set), m_client(&client) {
        m_set.insert(m_client);
    }
    ~ProbeMembership() { m_set.erase(m_client); }
    // A copy's destructor would take the client out of the set while its probe still runs, and a
    // stop would then miss it.
    ProbeMembership(const ProbeMembership&) = delete;
    ProbeMembership& operator=(const ProbeMembership&) = delete;

private:
    std::set<HttpClient*>& m_set;
    HttpClient* m_client;
};

}  // namespace

// The token goes out twice. For a token abc the headers are "Cookie: vaziz_feedback_csrf=abc" and
// "X-Vaziz-Speed-CSRF: abc". Event and measurement uploads use this pair; a report carries the
// second copy in its form instead.
HttpHeaders sessionHeaders(const SupportSession& session) {
    const QByteArray csrf = session.csrf.toUtf8();
    return {{"Cookie", QByteArray(kCsrfCookie) + '=' + csrf}, {"X-Vaziz-Speed-CSRF", csrf}};
}

// Decides which requests may carry the user's bearer grant. The whole URL has to fit, not just the
// path, so the grant goes to no other host, port or scheme. The page load in session() and the
// "measurements" upload are outside the two paths and go without it. A URL without a port counts
// as 443.
bool carriesAccessGrant(const QByteArray& method, const QUrl& url, const ServiceOrigin& origin) {
    const QString path = url.path(QUrl::FullyEncoded);
    return method == "POST" && url.scheme() == QLatin1String("https") && origin.isHost(url.host()) &&
           url.port(443) == origin.port && url.userInfo().isEmpty() &&
           (path == QLatin1String("/support/submit") || path == QLatin1String("/support/app-events"));
}

HttpDiagnosticsBackend::HttpDiagnosticsBackend(Dependencies deps, std::shared_ptr<MeasurementJournal> journal,
                                               ProbeUrls probes)
    : m_state(std::make_shared<State>()) {
    State& state = *m_state;
    // The journal is never null from here on; journal(), uploadPending() and clientInformation()
    // use it without a check.
    state.journal = journal ? std::move(journal) : std::make_shared<MeasurementJournal>();
    state.probes = std::move(probes);
    // The events folder sits beside the measurement folder: "/data/measurements" gives
    // "/data/events". cleanPath() first drops a trailing slash, with which path() would return the
    // measurement folder itself. Without a folder eventJournal stays null, and reports go without
    // recent events.
    if (const auto& folder = state.journal->directory()) {
        const QString parent = QFileInfo(QDir::cleanPath(*folder)).path();
        state.eventJournal = std::make_shared<AppLogJournal>(parent + QStringLiteral("/events"));
    }
    state.baseUri.setScheme(QStringLiteral("https"));
    state.baseUri.setHost(deps.origin.host);
    // A port of -1 leaves the port out of the URL, so the default 443 is not written out.
    state.baseUri.setPort(deps.origin.port == 443 ? -1 : deps.origin.port);
    // The closing slash matters when request() resolves a relative path: "submit" becomes
    // "/support/submit", but against "/support" it would become "/submit".
    state.baseUri.setPath(QStringLiteral("/support/"));
    // Moved last, because the lines above still read deps.origin.
    state.deps = std::move(deps);
}

// Running operations hold their own share of State, so destroying the client does not stop them;
// dispose() does that.
HttpDiagnosticsBackend::~HttpDiagnosticsBackend() = default;

MeasurementJournal& HttpDiagnosticsBackend::journal() const {
    return *m_state->journal;
}

// Null when the measurement journal has no folder.
const std::shared_ptr<AppLogJournal>& HttpDiagnosticsBackend::eventJournal() const {
    return m_state->eventJournal;
}

const ProbeUrls& HttpDiagnosticsBackend::probes() const {
    return m_state->probes;
}

const QUrl& HttpDiagnosticsBackend::baseUri() const {
    return m_state->baseUri;
}

QCoro::Task<QString> HttpDiagnosticsBackend::version() const {
    return m_state->deps.version();
}

// The flag is set before the clients close, so that a probe failing because of the close finds it
// and reports cancelled rather than networkError. probeKey() reads the same flag to skip the URLs
// still ahead.
void HttpDiagnosticsBackend::cancelMeasurement() {
    State& state = *m_state;
    state.cancelRequested = true;
    if (state.measurementClient) {
        state.measurementClient->close();
    }
    // Each probe takes its own client out of the set when it ends, which may be before the
    // last one here is closed.
    const std::set<HttpClient*> probes = state.probeClients;
    for (HttpClient* probe : probes) {
        probe->close();
    }
}

// Final: the disposed flag is not taken back here, later uploads are refused, and a history run
// returns at once. It is set before the clients close, so that an operation resuming after the
// close finds it and starts nothing new.
void HttpDiagnosticsBackend::dispose() {
    State& state = *m_state;
    state.disposed = true;
    cancelMeasurement();
    // The slots stay: the aborted operations fail and free them on their way out.
    for (HttpClient* client : {state.reportClient, state.historyClient, state.eventClient}) {
        if (client) {
            client->close();
        }
    }
}

QCoro::Task<QSet<QString>> HttpDiagnosticsBackend::uploadAppEvents(std::vector<Json> records) {
    // The coroutine gets State by shared_ptr and not this object, so it may outlive the client
    // that started it.
    return uploadEvents(m_state, std::move(records));
}

QCoro::Task<QSet<QString>> HttpDiagnosticsBackend::uploadEvents(std::shared_ptr<State> state,
                                                                std::vector<Json> records) {
    // One upload runs at a time. An empty batch and one above kMostEvents are refused before
    // anything is sent.
    if (state->disposed || state->eventClient || records.empty() || records.size() > kMostEvents) {
        throw StateError(kUploadUnavailable);
    }
    // Occupies the eventClient slot until the function is left, on success or failure, which is
    // what the check above looks at.
    OperationClient client(state, &State::eventClient, kEventUploadLimit);
    std::set<std::string> sent;
    Json events = Json::array();
    for (auto& record : records) {
        // The id is read before the record is moved from. A record without a text id is still
        // sent, but no receipt can acknowledge it: its id is not in the set, and an unknown id
        // voids the receipt.
        if (const auto id = record.find("id"); id != record.end() && id->is_string()) {
            sent.insert(id->get<std::string>());
        }
        events.push_back(std::move(record));
    }
    const Json body{{"schema", 1}, {"events", std::move(events)}};

    ErrorPtr failure;
    try {
        // Each upload opens its own session, since the post needs the token from a freshly loaded
        // page.
        const SupportSession support = co_await session(state, *client);
        SupportRequest post{.method = "POST",
                            .headers = sessionHeaders(support),
                            .body = QByteArray::fromStdString(body.dump())};
        post.headers.push_back({"content-type", "application/json"});
        auto reply = co_await request(state, *client, QStringLiteral("app-events"), std::move(post));
        const QString receipt = co_await text(std::move(reply), kMostReceiptBytes);
        // Ids the receipt leaves out are absent from the result, so a partial receipt is a success
        // with fewer ids. An invalid one throws into the handler below.
        co_return acknowledgedIds(receipt, sent);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    logger().info(QStringLiteral("event upload failed: ") + failure->toString());
    failure.rethrow();
}

QCoro::Task<void> HttpDiagnosticsBackend::sendReport(ReportContext context, QString description,
                                                     QString modeLabel) {
    return submitReport(m_state, std::move(context), std::move(description), std::move(modeLabel));
}

QCoro::Task<void> HttpDiagnosticsBackend::submitReport(std::shared_ptr<State> state,
                                                       ReportContext context, QString description,
                                                       QString modeLabel) {
    if (state->disposed || state->reportClient) {
        throw DiagnosticsException(kReportRunning);
    }
    const QString trimmed = trimUnicode(description);
    // Measured on the trimmed text, before the mode label is joined to it. size() counts UTF-16
    // units, so an emoji outside the basic plane counts as two.
    if (trimmed.size() < kLeastReportText || trimmed.size() > kMostReportText) {
        throw DiagnosticsException(kReportLength);
    }
    const QString field = reportDescriptionField(modeLabel, trimmed);
    // Stands for what the user is sending: the field, the text and the site check. It is compared
    // with pendingReportKey to tell a repeated attempt from a new report.
    const QString identity = reportIdentity(field, trimmed, context.siteDiagnostic);
    OperationClient client(state, &State::reportClient, kReportLimit);

    ErrorPtr failure;
    try {
        // Gathered while the session opens; the sources are bounded well inside the watchdog.
        const auto information = SharedFuture<Json>::fromTask(clientInformation(state, context));
        const SupportSession support = co_await session(state, *client);
        // A retry of the same report keeps the request key of the first attempt. If an attempt
        // with key K1 fails, the next one opens a session that offers K2 but still sends K1; once
        // the text or site check changes, K2 is taken. The token and start time always come from
        // the new session.
        if (state->pendingReportKey != identity || !state->pendingRequestKey) {
            state->pendingReportKey = identity;
            state->pendingRequestKey = support.requestKey;
        }
        // Awaited into a local and not inside the braces of ReportForm, for the compiler reason
        // given in session().
        Json gathered = co_await information;
        ReportForm form{
            .csrf = support.csrf,
            .requestKey = *state->pendingRequestKey,
            .startedAt = support.startedAt,
            .description = field,
            .clientInformation = std::move(gathered),
            .siteDiagnostic = context.siteDiagnostic
                                  ? std::optional(context.siteDiagnostic->compactJson())
                                  : std::nullopt,
        };
        // sessionHeaders() is not used here, because the form body already carries the token and
        // the content type differs.
        SupportRequest post{
            .method = "POST",
            .headers = {{"Cookie", QByteArray(kCsrfCookie) + '=' + support.csrf.toUtf8()},
                        {"content-type", "application/x-www-form-urlencoded; charset=utf-8"}},
            .body = reportFormBody(std::move(form)),
        };
        auto reply = co_await request(state, *client, QStringLiteral("submit"), std::move(post));
        const QString page = co_await text(std::move(reply));
        if (const auto problem = reportReplyProblem(page, context.siteDiagnostic)) {
            throw DiagnosticsException(*problem);
        }
        // Cleared only once the page has confirmed the report. Any earlier exit leaves both in
        // place for the retry.
        state->pendingReportKey.reset();
        state->pendingRequestKey.reset();
        co_return;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    logger().info(QStringLiteral("problem report failed: ") + failure->toString());
    // A DiagnosticsException already holds a sentence for the user and passes unchanged. Anything
    // else, such as a lost connection or a reply that is not UTF-8, leaves it open whether the
    // report arrived, so it becomes kReportUnconfirmed with the original error attached.
    if (failure.as<DiagnosticsException>()) {
        failure.rethrow();
    }
    throw DiagnosticsException(kReportUnconfirmed, failure);
}

// Collects what the report says about the app and the machine. The sources are started before the
// first await and run side by side, so the wait is about that of the slowest, not the sum. A
// source that fails or runs out of time is left out, and the report still goes.
QCoro::Task<Json> HttpDiagnosticsBackend::clientInformation(std::shared_ptr<State> state,
                                                            ReportContext context) {
    const std::shared_ptr<MeasurementJournal> journal = state->journal;
    const std::shared_ptr<AppLogJournal> events = state->eventJournal;
    Scheduler& scheduler = *state->deps.scheduler;
    std::function<QCoro::Task<QString>()> version = [state]() { return state->deps.version(); };
    std::function<QCoro::Task<std::optional<Json>>()> latest = [journal]() {
        return journal->latestForReport();
    };
    // Calls through events without a check, so it may run only when that pointer is set; the test
    // further down sees to it.
    std::function<QCoro::Task<std::vector<Json>>()> recent = [events]() {
        return events->recentForReport();
    };
    std::function<QCoro::Task<Json>()> device = [state]() {
        // A supplied snapshot source takes precedence over the host's native side.
        return state->deps.deviceSnapshot ? state->deps.deviceSnapshot() : collectDeviceSnapshot();
    };
    try {
        const auto versionText = SharedFuture<std::optional<QString>>::fromTask(
            optionalSource(std::move(version), scheduler, QStringLiteral("version")));
        // Two levels of optional: the outer one is empty when the source failed or timed out, the
        // inner one when the journal had no measurement to give.
        const auto measurement = SharedFuture<std::optional<std::optional<Json>>>::fromTask(
            optionalSource(std::move(latest), scheduler, QStringLiteral("last measurement")));
        std::optional<SharedFuture<std::optional<std::vector<Json>>>> recentEvents;
        if (events) {
            recentEvents = SharedFuture<std::optional<std::vector<Json>>>::fromTask(
                optionalSource(std::move(recent), scheduler, QStringLiteral("recent events")));
        }
        const auto snapshot = SharedFuture<std::optional<Json>>::fromTask(
            optionalSource(std::move(device), scheduler, QStringLiteral("device snapshot")));
        ReportSources sources;
        // The order of these awaits does not affect the result, as the tasks are already running.
        sources.version = co_await versionText;
        if (auto latestForm = co_await measurement) {
            sources.lastMeasurement = std::move(*latestForm);
        }
        if (recentEvents) {
            sources.recentEvents = co_await *recentEvents;
        }
        sources.device = co_await snapshot;
        co_return reportClientInformation(context, sources);
    } catch (...) {
        // Failure to assemble the information must not cost the user the report, so it is logged
        // and the fallback below is sent, which needs only the capture time.
        logger().warning(QStringLiteral("report client information failed: ") +
                         ErrorPtr::current()->toString());
    }
    co_return fallbackClientInformation(context.capturedAt);
}

QCoro::Task<SupportSession> HttpDiagnosticsBackend::session(std::shared_ptr<State> state, HttpClient& client) {
    // Arguments are named before the co_await: g++ 12 destroys a braced temporary inside a
    // co_await expression twice.
    SupportRequest get;
    // The empty path resolves to baseUri itself, the support page.
    auto reply = co_await request(state, client, QString(), std::move(get));
    // Read now, because the reply is moved into text() on the next line.
    const QString cookie = csrfCookie(reply->head());
    const QString page = co_await text(std::move(reply));
    SupportSession support{
        .csrf = hiddenField(page, QStringLiteral("csrf")),
        .requestKey = hiddenField(page, QStringLiteral("request_key")),
        .startedAt = hiddenField(page, QStringLiteral("started_at")),
    };
    // A field missing from the page comes back empty and fails its pattern. The token must also
    // equal the cookie, since later requests send this one value as both. Its alphabet has no
    // semicolon, quote or line break, so it can stand in a Cookie header without escaping.
    if (!matchesWhole(support.csrf, "[a-zA-Z0-9_-]{32,128}") || support.csrf != cookie ||
        !matchesWhole(support.requestKey, "[a-f0-9]{32}") || !matchesWhole(support.startedAt, "[0-9]{10}")) {
        throw DiagnosticsException(kPreparationFailed);
    }
    co_return support;
}

// The common way out for support requests: it returns only a reply with status 200, its body still
// unread, and throws otherwise.
QCoro::Task<std::shared_ptr<HttpStreamedResponse>> HttpDiagnosticsBackend::request(std::shared_ptr<State> state,
                                                                                   HttpClient& client, QString path,
                                                                                   SupportRequest options) {
    const QUrl url = state->baseUri.resolved(QUrl(path));
    HttpRequest http;
    http.method = options.method;
    http.url = url.toString(QUrl::FullyEncoded);
    http.limits = HttpLimits{.connect = kConnectLimit, .head = kHeadLimit, .idle = kIdleLimit};
    // text() decodes the bytes as they arrive, without unpacking, so the server is asked not to
    // compress.
    setHeader(http.headers, "accept-encoding", "identity");
    for (const auto& header : options.headers) {
        setHeader(http.headers, header.name, header.value);
    }
    // Judged on the resolved URL and the real method, not on the relative path the caller passed.
    if (carriesAccessGrant(http.method, url, state->deps.origin)) {
        // A record that fails to load or decode fails the request here, before it is sent.
        if (const auto access = co_await diagnosticSession(state)) {
            setHeader(http.headers, "authorization", "Bearer " + access->grant().toUtf8());
        }
    }
    if (options.body) {
        http.body = std::move(*options.body);
    }
    auto reply = co_await client.open(std::move(http));
    // The body of a refused request is not read. A 429 gives kBusy and any other status kRefused,
    // 204 and redirects included.
    const int status = reply->head().statusCode;
    if (status == 200) {
        co_return reply;
    }
    reply->end();
    throw DiagnosticsException(status == 429 ? kBusy : kRefused);
}

// Reads the reply to its end, or closes it on failure. The limit is checked as chunks arrive, so
// an endless reply stops at the first chunk that crosses it; a body of exactly limit bytes passes.
QCoro::Task<QString> HttpDiagnosticsBackend::text(std::shared_ptr<HttpStreamedResponse> reply, std::size_t limit) {
    QByteArray bytes;
    try {
        while (const auto chunk = co_await reply->next()) {
            bytes += *chunk;
            if (static_cast<std::size_t>(bytes.size()) > limit) {
                throw DiagnosticsException(kUnreadable);
            }
        }
    } catch (...) {
        reply->end();
        throw;
    }
    // Decoded once the body is complete, because a character of several bytes may be split between
    // two chunks.
    auto decoded = decodeUtf8Strict(bytes);
    if (!decoded) {
        throw FormatException(QStringLiteral("Support reply is not UTF-8"));
    }
    co_return std::move(*decoded);
}

// An empty result means the request goes out without a grant: there is no storage, no record, no
// session in it, or it is revoked. A session that is present but cannot be decoded is an error
// instead.
QCoro::Task<std::optional<AccessSession>> HttpDiagnosticsBackend::diagnosticSession(std::shared_ptr<State> state) {
    if (!state->deps.accessStorage) {
        co_return std::nullopt;
    }
    const auto record = co_await state->deps.accessStorage->load();
    if (!record) {
        co_return std::nullopt;
    }
    const auto revoked = record->find("revoked");
    const auto session = record->find("session");
    // Only the JSON value true revokes; a missing key or another type does not.
    if ((revoked != record->end() && *revoked == true) || session == record->end()) {
        co_return std::nullopt;
    }
    co_return AccessSession::decode(*session);
}

SharedFuture<void> HttpDiagnosticsBackend::syncHistory() {
    return startHistorySync(m_state);
}

SharedFuture<void> HttpDiagnosticsBackend::startHistorySync(std::shared_ptr<State> state) {
    // The lambda carries State into the run, which therefore does not depend on the client object.
    return state->historySync.join([state]() { return flushHistory(state); });
}

// Ends normally even when an upload fails, so whoever awaits syncHistory() sees completion, not
// success.
QCoro::Task<void> HttpDiagnosticsBackend::flushHistory(std::shared_ptr<State> state) {
    if (state->disposed) {
        co_return;
    }
    OperationClient client(state, &State::historyClient, kHistoryRunLimit);
    try {
        co_await uploadPending(state, *client);
    } catch (...) {
        // Nothing is lost: the records the run did not get through stay pending, oldest first,
        // for the next call.
    }
}

QCoro::Task<void> HttpDiagnosticsBackend::uploadPending(std::shared_ptr<State> state,
                                                        HttpClient& client) {
    // The run works from the list of its start; what finishes meanwhile waits for the next run.
    const std::vector<Json> pending = co_await state->journal->pending();
    // dispose() may have been called while the journal was loading, hence the test after the
    // await. With nothing pending, no session is opened.
    if (pending.empty() || state->disposed) {
        co_return;
    }
    const SupportSession support = co_await session(state, client);
    // A run sends at most kMostMeasurementsPerRun records under one session, one after another.
    // The rest stay pending.
    const std::size_t count = std::min(pending.size(), kMostMeasurementsPerRun);
    for (std::size_t i = 0; i < count && !state->disposed; ++i) {
        const Json& record = pending[i];
        SupportRequest post{.method = "POST",
                            .headers = sessionHeaders(support),
                            .body = QByteArray::fromStdString(record.dump())};
        post.headers.push_back({"content-type", "application/json"});
        auto reply =
            co_await request(state, client, QStringLiteral("measurements"), std::move(post));
        const QString receipt = co_await text(std::move(reply), kMostMeasurementReceiptBytes);
        // The first receipt that does not confirm its record ends the run, so that record and
        // those after it stay pending in their order.
        if (!confirms(receipt, record)) {
            co_return;
        }
        // Acknowledged only after the server's confirmation: a break between the two means the
        // record is sent again, not lost. at("id") cannot fail here, since confirms() has just
        // matched it.
        co_await state->journal->acknowledge(
            QString::fromStdString(record.at("id").get<std::string>()));
    }
}

QCoro::Task<void> HttpDiagnosticsBackend::runProbes(std::shared_ptr<ProbeResults> results,
                                                    std::function<void()> onResult) {
    return runProbeSet(m_state, std::move(results), std::move(onResult));
}

// Starts one task per key, so keys are measured side by side, while the URLs within a key run in
// turn. It ends once the tasks have been awaited.
QCoro::Task<void> HttpDiagnosticsBackend::runProbeSet(std::shared_ptr<State> state,
                                                      std::shared_ptr<ProbeResults> results,
                                                      std::function<void()> onResult) {
    std::vector<SharedFuture<void>> keys;
    for (const auto& [key, urls] : state->probes) {
        keys.push_back(SharedFuture<void>::fromTask(probeKey(state, key, urls, results, onResult)));
    }
    for (const auto& key : keys) {
        co_await key;
    }
}

QCoro::Task<void> HttpDiagnosticsBackend::probeKey(std::shared_ptr<State> state, QString key,
                                                   QStringList urls,
                                                   std::shared_ptr<ProbeResults> results,
                                                   std::function<void()> onResult) {
    const bool openAi = key == QLatin1String(kOpenAiProbeKey);
    std::vector<ServiceProbe> done;
    for (const QString& url : urls) {
        // After a stop the remaining URLs are entered as cancelled without a request, so the list
        // still gets one entry per URL. With three URLs and a stop during the second, the result
        // is typically ok, cancelled, cancelled.
        if (state->cancelRequested || state->disposed) {
            done.push_back(ServiceProbe{.status = ProbeStatus::cancelled});
        } else {
            done.push_back(co_await probe(state, url, openAi));
        }
        // The list so far is published after each URL, before the callback, so onResult() finds
        // the new entry in place. For three URLs it is called with one, two and then three
        // entries.
        results->set(key, done);
        onResult();
    }
}

QCoro::Task<ServiceProbe> HttpDiagnosticsBackend::probe(std::shared_ptr<State> state, QString url,
                                                        bool openAi) {
    if (state->cancelRequested || state->disposed) {
        co_return ServiceProbe{.status = ProbeStatus::cancelled};
    }
    // The limit closes the client by force, redirects and body included.
    ExchangeClient client(OperationClient::makeClient(*state), *state->deps.scheduler, kProbeLimit,
                          CancellationToken());
    const ProbeMembership running(state->probeClients, *client);
    // Taken before the request, so the reported time covers connecting, redirects and reading the
    // body.
    const MonoTime start = state->deps.clock->monotonicNow();
    ErrorPtr failure;
    try {
        co_return co_await requestResource(state, *client, url, openAi, start);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    ProbeStatus status = ProbeStatus::networkError;
    // The order of these tests decides the verdict. Passing the limit closes the client, and the
    // resulting failure looks like any network error, so the limit is asked about first. A TLS
    // failure keeps its own status even after a stop, whereas a failed lookup after a stop counts
    // as cancelled.
    if (client.limitPassed()) {
        status = ProbeStatus::timeout;
    } else if (failure.as<HandshakeException>()) {
        status = ProbeStatus::tlsError;
    } else if (state->cancelRequested) {
        // A stop closes the client, which fails the step in flight whatever it was.
        status = ProbeStatus::cancelled;
    } else if (failure.as<HostLookupException>()) {
        status = ProbeStatus::dnsError;
    }
    co_return ServiceProbe{.status = status};
}

QCoro::Task<ServiceProbe> HttpDiagnosticsBackend::requestResource(std::shared_ptr<State> state,
                                                                  HttpClient& client, QString url,
                                                                  bool openAi, MonoTime start) {
    // Stays fixed through the loop: each hop is compared with the starting origin, not with the
    // hop before.
    const QUrl first(url);
    QString current = url;
    for (int followed = 0;; ++followed) {
        if (state->cancelRequested || state->disposed) {
            co_return ServiceProbe{.status = ProbeStatus::cancelled};
        }
        HttpRequest get;
        get.url = current;
        get.headers.push_back({"accept-encoding", "identity"});
        if (openAi) {
            get.headers.push_back({"accept", "application/json"});
        }
        auto reply = co_await client.open(std::move(get));
        const HttpResponse head = reply->head();
        if (isRedirect(head.statusCode)) {
            const std::optional<QString> location =
                SubscriptionExchange::redirectTarget(head, current);
            co_await reply->next();
            reply->end();
            // followed is 0 at the first reply, so with a limit of 2 the third redirect is no
            // longer followed and ends as unexpected. The AI probe follows none.
            if (!openAi && location && mayFollow(first, QUrl(*location)) &&
                followed < kMostProbeRedirects) {
                current = *location;
                continue;
            }
            co_return ServiceProbe{ProbeStatus::unexpected,
                                   millisecondsSince(*state->deps.clock, start), head.statusCode};
        }

        // Only the AI probe's body is kept, and only as far as it may be judged.
        QByteArray kept;
        std::size_t arrived = 0;
        // Reading stops once enough has arrived; the last chunk may go past the bound. For
        // ordinary probes only the count matters, as classifyReply() asks whether there was a
        // body.
        while (arrived < kMostProbeBodyBytes) {
            const auto chunk = co_await reply->next();
            if (!chunk) {
                break;
            }
            arrived += static_cast<std::size_t>(chunk->size());
            if (openAi) {
                // An oversized answer is dropped before it is added to kept, and is reported with
                // its code but without a time.
                if (arrived > kMostOpenAiReplyBytes) {
                    reply->end();
                    co_return ServiceProbe{.status = ProbeStatus::unexpected,
                                           .httpCode = head.statusCode};
                }
                kept += *chunk;
            }
        }
        reply->end();
        const QByteArray mediaType = head.mediaType();
        ProbeStatus status = ProbeStatus::unexpected;
        if (!openAi) {
            // The expected media type follows from the URL that finally answered, not from the one
            // the probe began with.
            status = classifyReply(QUrl(current), head.statusCode, mediaType, arrived);
        } else if (mediaType == "application/json") {
            // Anything but JSON stays unexpected whatever its status: an HTML page with a 403 is
            // not read as an answer of the AI service.
            status = classifyOpenAiProbe(head.statusCode, QString::fromUtf8(kept));
        }
        co_return ServiceProbe{status, millisecondsSince(*state->deps.clock, start),
                               head.statusCode};
    }
}

}  // namespace quil
