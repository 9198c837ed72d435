/*
 * Carries the console's traffic over HTTP and over the host's native channel, and turns both kinds
 * of answer into domain values or exceptions. On the HTTP side a public method describes its
 * request in a `Call`, `request` awaits it and logs the outcome, and `exchange` opens the
 * connection, sorts out the status, reads a bounded body and parses it. On the channel side
 * methods invoke named native calls and check the type of an answer before using it. The halves
 * share no state: `activate` reaches the device identity only through an injected source, which it
 * awaits before anything is sent.
 */
#include "app/quil/data/black_box_io.h"

#include "app/core/http/exchange_client.h"
#include "app/core/http/http_error.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/preferences/type_error.h"
#include "app/quil/data/service_origin.h"
#include "app/utils/bounded_json.h"
#include "app/utils/text_codec.h"

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// These sentences become the messages of BlackBoxException, which `request` writes to the log as
// they stand, so no credential belongs in them.
const QString kAccessRevoked = QStringLiteral("Доступ отозван. Введите код ещё раз.");
const QString kNotStored = QStringLiteral("Подробная диагностика этого обращения не сохранена или уже удалена.");
const QString kThrottled = QStringLiteral("Слишком много попыток. Повторите позже.");
const QString kNotApproved =
    QStringLiteral("Это устройство ещё не разрешено владельцем. Запрос на доступ отправлен.");
const QString kUnavailable = QStringLiteral("Сервер чёрного ящика пока недоступен. Попробуйте позже.");
const QString kWrongCode = QStringLiteral("Неверный код или нет разрешения на доступ.");
// Only this many leading digits of the 64-digit device id go into the approval sentence.
constexpr qsizetype kDeviceCodeLength = 16;
// A section's data starts four levels into a detail reply; its own depth rule must stay the one
// that refuses it.
static_assert(kMostServiceJsonDepth > BlackBoxReportDetails::kMostDepth + 4);

const Logger& logger() {
    // Looked up at the first call rather than while the file's globals are built, so it does not
    // depend on the order of static initialisation.
    static const Logger& instance = Logger::get(QStringLiteral("HttpBlackBoxBackend"), LoggerGroup::application);
    return instance;
}

// Activation is the one call sent without a grant, so a 401 or 403 there speaks of the code or the
// approval and not of a lost session. `exchange` and `statusFailure` both branch on this.
bool isActivation(const QString& path) {
    return path == QLatin1String("activate");
}

// The text at `key` of a map, empty when it is missing or not a text.
QString textAt(const Json& map, const char* key) {
    if (!map.is_object()) {
        return {};
    }
    const auto found = map.find(key);
    // `get_ref` throws on a value of another type, so the type test has to come first.
    return found != map.end() && found->is_string() ? QString::fromStdString(found->get_ref<const std::string&>())
                                                    : QString();
}

// The approval sentence, with the device code when the device id sent was well formed.
QString approvalSentence(const std::optional<Json>& body) {
    const QString device = body ? textAt(*body, "device") : QString();
    if (!isBlackBoxDeviceId(device)) {
        return kNotApproved;
    }
    // An id that begins "00ff12ab34cd56ef" is shown as the code "00FF12AB34CD56EF".
    return kNotApproved + QStringLiteral(" Код устройства: ") + device.left(kDeviceCodeLength).toUpper() +
           QLatin1Char('.');
}

// The sentence of a status other than 200; the first matching row wins. A 401 or 403 reaches
// here only on activation: the other paths ended at the head.
BlackBoxException statusFailure(int status, const std::optional<Json>& object, const QString& path,
                                const std::optional<Json>& body) {
    // The slash picks out the detail call: a 404 on one report means that its diagnostics are
    // gone, while a 404 on the list path "reports" falls through to the unavailable sentence.
    if (status == 404 && path.startsWith(QLatin1String("reports/"))) {
        return BlackBoxException(kNotStored);
    }
    if (status == 429) {
        return BlackBoxException(kThrottled);
    }
    // Stands before the split by status, so on activation the approval marker decides for any
    // failing status but 429. A 403 with "approval_required" gives the approval sentence, a 403
    // without it the wrong-code one.
    if (isActivation(path) && object && textAt(*object, "error") == QLatin1String("approval_required")) {
        return BlackBoxException(approvalSentence(body));
    }
    // A 500 during activation must not tell the user that a correct code was wrong.
    if (status != 401 && status != 403) {
        return BlackBoxException(kUnavailable);
    }
    return BlackBoxException(kWrongCode);
}

// Keeps the order of the pairs. Names and values are both encoded, so a "&" or "=" inside a cursor
// cannot start another pair.
QString queryText(const std::vector<std::pair<QString, QString>>& query) {
    QStringList pairs;
    for (const auto& [name, value] : query) {
        pairs.append(formEncode(name) + QLatin1Char('=') + formEncode(value));
    }
    return pairs.join(QLatin1Char('&'));
}

// Reads the body of an opened exchange under `cap`; throws "Oversized response" as soon as the
// next chunk would pass it, leaving the rest unread.
QCoro::Task<QByteArray> readBody(HttpStreamedResponse& exchange, std::size_t cap) {
    QByteArray body;
    while (auto chunk = co_await exchange.next()) {
        // The sum is tested before the append, so the buffer never outgrows the cap, and a body of
        // exactly `cap` bytes is accepted: with a cap of 262,144 and 262,000 bytes held, a chunk
        // of 144 passes and one of 145 throws.
        if (static_cast<std::size_t>(body.size()) + static_cast<std::size_t>(chunk->size()) > cap) {
            exchange.end();
            throw FormatException(QStringLiteral("Oversized response"));
        }
        body.append(*chunk);
    }
    co_return body;
}

// The reply's JSON object when its media type is JSON; a body that is not JSON, or nests deeper
// than any reply of the service, fails whatever the status. Parsed without exceptions: a
// parser's message quotes the reply, which may hold a grant.
std::optional<Json> replyObject(const HttpResponse& head, const QByteArray& body) {
    // Not a failure yet: an HTML page sent with a 502 still gets the sentence of its status, and
    // `exchange` refuses a missing object only on 200.
    if (head.mediaType() != "application/json") {
        return std::nullopt;
    }
    auto parsed =
        parseBoundedJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())), kMostServiceJsonDepth);
    if (!parsed) {
        throw FormatException(QStringLiteral("Invalid JSON"));
    }
    // Valid JSON of another shape, such as an array, is treated like a reply without JSON.
    if (!parsed->is_object()) {
        return std::nullopt;
    }
    return parsed;
}

}  // namespace

// Only the scheduler's address is stored, and each call copies that address, so the scheduler must
// outlive the running calls and not just the backend.
HttpBlackBoxBackend::HttpBlackBoxBackend(QString base, BlackBoxDeviceIdentitySource deviceIdentity,
                                         HttpClientFactory clients, Scheduler& scheduler)
    : m_endpoint{std::move(base), std::move(clients), &scheduler}, m_deviceIdentity(std::move(deviceIdentity)) {}

QString HttpBlackBoxBackend::defaultBase() {
    return ServiceOrigin::current().httpsOrigin() + QStringLiteral("/support/black-box/v1/");
}

// Takes both arguments by value because a coroutine does not extend the life of what its reference
// parameters name. This frame owns them, which lets `exchange` borrow them while it is awaited
// here.
QCoro::Task<Json> HttpBlackBoxBackend::request(Endpoint endpoint, Call call) {
    const QString what = QString::fromLatin1(call.method) + QLatin1Char(' ') + call.path;
    logger().debug(what);
    ErrorPtr failure;
    try {
        co_return co_await exchange(endpoint, call);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // A refusal the service expressed is an expected outcome and logs at info; anything else is a
    // warning. Both are rethrown as caught, so logging never changes what the caller can match on.
    if (failure.as<BlackBoxException>() != nullptr) {
        logger().info(QStringLiteral("%1 refused: %2").arg(what, failure->message()));
    } else {
        logger().warning(QStringLiteral("%1 failed: %2").arg(what, failure->toString()));
    }
    failure.rethrow();
}

QCoro::Task<Json> HttpBlackBoxBackend::exchange(const Endpoint& endpoint, const Call& call) {
    HttpRequest http;
    http.method = call.method;
    auto query = call.query;
    // The cursor joins the local copy, so `call` stays as the caller built it.
    if (call.cursor) {
        query.emplace_back(QStringLiteral("cursor"), *call.cursor);
    }
    // The "?" appears only when there are pairs; activation and revocation have none.
    http.url = endpoint.base + call.path + (query.empty() ? QString() : QLatin1Char('?') + queryText(query));
    // Limits the connecting phase alone; the whole exchange is timed by the client made below.
    http.limits = HttpLimits{.connect = kConnectLimit};
    http.headers = {{"accept", "application/json"}, {"cache-control", "no-store"}};
    if (call.session) {
        http.headers.push_back({"authorization", "Bearer " + call.session->token().toUtf8()});
        http.headers.push_back({"X-Quil-Build", call.session->build().toUtf8()});
    }
    // An empty object is still a body: revocation posts "{}" together with its content type.
    if (call.body) {
        http.headers.push_back({"content-type", "application/json; charset=utf-8"});
        http.body = QByteArray::fromStdString(call.body->dump());
    }

    // Declared outside the try so that the handler can still ask whether the limit passed.
    ExchangeClient client(endpoint.clients.make(), *endpoint.scheduler, kExchangeLimit, CancellationToken());
    try {
        const auto opened = co_await client->open(std::move(http));
        const HttpResponse& head = opened->head();
        // Decided before the body is read: a rejected grant must surface as lost access even when
        // the body is oversized or is not valid JSON, either of which would throw a
        // FormatException first.
        if (!isActivation(call.path) && (head.statusCode == 401 || head.statusCode == 403)) {
            opened->end();
            throw BlackBoxException(kAccessRevoked, BlackBoxAccess::lost);
        }
        const QByteArray body = co_await readBody(*opened, call.maximumBytes);
        std::optional<Json> object = replyObject(head, body);
        // Only 200 succeeds; a 201 or 204 ends in the unavailable sentence too.
        if (head.statusCode != 200) {
            throw statusFailure(head.statusCode, object, call.path, call.body);
        }
        if (!object) {
            throw FormatException(QStringLiteral("Invalid response"));
        }
        co_return std::move(*object);
    } catch (const HttpException& error) {
        // The exchange's own limit closes the client by force; the caller sees it as the time-out
        // it is.
        if (error.failure() == HttpFailure::closed && client.limitPassed()) {
            throw TimeoutException(QStringLiteral("Black Box exchange timed out after 20 s"));
        }
        // A connection closed from elsewhere within the 20 s also leaves here unchanged, since
        // `closed` alone does not prove a time-out.
        throw;
    }
}

QCoro::Task<BlackBoxSession> HttpBlackBoxBackend::activate(QString build, QString pin) {
    // Copied before the first suspension: the call holds what it needs.
    const Endpoint endpoint = m_endpoint;
    const BlackBoxDeviceIdentitySource identitySource = m_deviceIdentity;
    const Json identity = co_await identitySource();
    const QString device = textAt(identity, "id");
    const QString secret = textAt(identity, "secret");
    // Checked here as well as in NativeBlackBox, because the source is any injected function and
    // its answer goes straight into the request.
    if (!isBlackBoxDeviceId(device) || !isBlackBoxToken(secret)) {
        throw FormatException(QStringLiteral("Invalid device identity"));
    }
    Json body = {{"device", device.toStdString()},
                 {"secret", secret.toStdString()},
                 {"pin", pin.toStdString()},
                 {"build", build.toStdString()}};
    // Named, not a temporary inside the co_await: g++ 12 destroys such a temporary twice.
    Call call{.path = QStringLiteral("activate"), .method = "POST", .body = std::move(body)};
    const Json reply = co_await request(endpoint, std::move(call));
    co_return session(reply);
}

QCoro::Task<void> HttpBlackBoxBackend::revoke(BlackBoxSession grant) {
    Call call{.path = QStringLiteral("revoke"), .method = "POST", .body = Json::object(), .session = std::move(grant)};
    // The reply's content is dropped, yet `request` still demands a 200 with a JSON object, so an
    // empty 200 fails the revocation.
    co_await request(m_endpoint, std::move(call));
}

QCoro::Task<BlackBoxReportPage> HttpBlackBoxBackend::filteredPage(BlackBoxSession grant,
                                                                  std::optional<QString> cursor,
                                                                  std::optional<BlackBoxReportKind> kind) {
    // An absent kind compares unequal to `unknown` and passes: it means no filter, and no "kind"
    // pair is sent.
    if (kind == BlackBoxReportKind::unknown) {
        throw ArgumentError(QStringLiteral("Invalid argument (kind): Unknown report category"));
    }
    Call call{.path = QStringLiteral("reports"),
              .query = {{QStringLiteral("include_server"), QStringLiteral("1")}},
              .cursor = cursor,
              .session = std::move(grant)};
    if (kind) {
        call.query.emplace_back(QStringLiteral("kind"), blackBoxReportKindName(*kind));
    }
    const Json reply = co_await request(m_endpoint, std::move(call));
    // The call received a copy of the cursor, not the moved value, because the parser needs the
    // same cursor once the reply is in.
    co_return BlackBoxReportPage::fromJson(reply, cursor);
}

QCoro::Task<BlackBoxReportDetails> HttpBlackBoxBackend::detail(BlackBoxSession grant, QString reportId) {
    // The id enters the path without encoding, so it is checked before the URL is built, and a
    // malformed one sends nothing.
    if (!isBlackBoxReportId(reportId)) {
        throw FormatException(QStringLiteral("Invalid report identifier"));
    }
    Call call{.path = QStringLiteral("reports/") + reportId,
              .maximumBytes = kMostDetailBytes,
              .session = std::move(grant)};
    // Not const, so the parsed tree can be moved into the details instead of copied.
    Json reply = co_await request(m_endpoint, std::move(call));
    co_return BlackBoxReportDetails::fromJson(std::move(reply), reportId);
}

namespace {

const Logger& nativeLogger() {
    static const Logger& instance = Logger::get(QStringLiteral("NativeBlackBox"), LoggerGroup::application);
    return instance;
}

// A boolean answer of the native side; null counts as false.
bool answeredTrue(const Json& answer, const char* method) {
    if (answer.is_null()) {
        return false;
    }
    if (!answer.is_boolean()) {
        throw TypeError(QStringLiteral("The answer to %1 is not a boolean").arg(QLatin1String(method)));
    }
    return answer.get<bool>();
}

}  // namespace

QCoro::Task<std::optional<BlackBoxSession>> NativeBlackBox::load() {
    // The copy keeps the call's channel valid should this adapter go away while it waits.
    const MethodChannel channel = m_channel;
    const Json answer = co_await channel.invoke(QStringLiteral("load"), nullptr, kCallLimit);
    // Null is the answer of an empty store and must not reach `session`, which expects a grant
    // map.
    if (answer.is_null()) {
        co_return std::nullopt;
    }
    co_return session(answer);
}

QCoro::Task<void> NativeBlackBox::save(BlackBoxSession grant) {
    const MethodChannel channel = m_channel;
    // The parameter `grant` hides the function of the same name, hence the qualified call.
    co_await channel.invoke(QStringLiteral("save"), quil::grant(grant), kCallLimit);
}

QCoro::Task<void> NativeBlackBox::retire(BlackBoxSession grant) {
    const MethodChannel channel = m_channel;
    co_await channel.invoke(QStringLiteral("retire"), quil::grant(grant), kCallLimit);
}

QCoro::Task<std::vector<BlackBoxSession>> NativeBlackBox::pendingRevocations() {
    const MethodChannel channel = m_channel;
    const Json answer = co_await channel.invoke(QStringLiteral("pendingRevocations"), nullptr, kCallLimit);
    // Unlike in `load`, null is no valid way to say "nothing": an empty queue is an empty array,
    // which gives an empty vector.
    if (answer.is_null()) {
        throw FormatException(QStringLiteral("Invalid revocation queue"));
    }
    if (!answer.is_array()) {
        throw TypeError(QStringLiteral("The revocation queue is not a list"));
    }
    // Tested before the reserve, so the answer cannot dictate the allocation: 32 entries pass, 33
    // are refused.
    if (answer.size() > kMostRevocations) {
        throw FormatException(QStringLiteral("Invalid revocation queue"));
    }
    std::vector<BlackBoxSession> queued;
    queued.reserve(answer.size());
    for (const Json& entry : answer) {
        queued.push_back(session(entry));
    }
    co_return queued;
}

QCoro::Task<void> NativeBlackBox::acknowledgeRevocation(BlackBoxSession grant) {
    const MethodChannel channel = m_channel;
    co_await channel.invoke(QStringLiteral("acknowledgeRevocation"), quil::grant(grant), kCallLimit);
}

QCoro::Task<bool> NativeBlackBox::enable(BlackBoxSession grant, BlackBoxPermission permission) {
    const MethodChannel channel = m_channel;
    Json request = quil::grant(grant);
    // The flag travels inside the grant's own map, beside its members.
    request["requestPermission"] = permission == BlackBoxPermission::request;
    const Json answer = co_await channel.invoke(QStringLiteral("enableNotifications"), std::move(request), kCallLimit);
    co_return answeredTrue(answer, "enableNotifications");
}

QCoro::Task<void> NativeBlackBox::disable() {
    const MethodChannel channel = m_channel;
    co_await channel.invoke(QStringLiteral("disableNotifications"), nullptr, kCallLimit);
}

QCoro::Task<Json> NativeBlackBox::deviceIdentity() const {
    const MethodChannel channel = m_channel;
    Json answer = co_await channel.invoke(QStringLiteral("deviceIdentity"), nullptr, kCallLimit);
    if (answer.is_null()) {
        throw FormatException(QStringLiteral("Invalid device identity"));
    }
    if (!answer.is_object()) {
        throw TypeError(QStringLiteral("The device identity is not a map"));
    }
    // Extra keys are allowed as long as they hold texts. Without this loop a numeric "id" would
    // read as empty in `textAt` and be reported as an invalid identity instead of a wrong type.
    for (const auto& [key, value] : answer.items()) {
        if (!value.is_string()) {
            throw TypeError(QStringLiteral("The device identity holds a value that is not a text"));
        }
    }
    if (!isBlackBoxDeviceId(textAt(answer, "id")) || !isBlackBoxToken(textAt(answer, "secret"))) {
        throw FormatException(QStringLiteral("Invalid device identity"));
    }
    co_return answer;
}

QCoro::Task<void> NativeBlackBox::bindOpenRequests(std::function<void()> onOpen) const {
    const MethodChannel channel = m_channel;
    // Installed before the pending request is asked for: in the opposite order, a request arriving
    // between the two steps would find no handler and be missed by the question already answered.
    channel.setHandler([onOpen](MethodCall call) -> QCoro::Task<Json> {
        if (call.method != QLatin1String("openBlackBox")) {
            co_return false;
        }
        // The captured `onOpen` lives in the lambda object and not in the coroutine's frame, so a
        // wait added before this call would need its own copy, as the handler may be replaced
        // meanwhile.
        onOpen();
        co_return true;
    });
    Json answer;
    try {
        answer = co_await channel.invoke(QStringLiteral("takePendingOpen"), nullptr, kCallLimit);
    } catch (const MissingHandlerException&) {
        co_return;
    } catch (const PlatformException& error) {
        nativeLogger().debug(QStringLiteral("Open requests without the pending one: %1").arg(error.toString()));
        co_return;
    }
    // Stands outside the try, so a PlatformException thrown by `onOpen` itself is not swallowed as
    // a failed question.
    if (answeredTrue(answer, "takePendingOpen")) {
        onOpen();
    }
}

void NativeBlackBox::unbindOpenRequests() const {
    m_channel.setHandler({});
}

}  // namespace quil
