/*
 * Carries the calls to the access service over HTTP. Each public method builds a Call, passes it
 * to request and picks what it needs from the Reply; request wraps exchange, which sends the
 * message, collects the body under a size cap and checks status and type. A refusal by the service
 * arrives as an AccessException with its own sentence, and other failures inside request are
 * logged and replaced by a general one. Checks that a public method makes on the finished reply
 * lie outside that wrapping, so their exceptions reach the caller unchanged.
 */
#include "app/quil/data/http_access_backend.h"

#include "app/core/http/exchange_client.h"
#include "app/core/logging/logger.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/access_exception.h"
#include "app/utils/bounded_json.h"
#include "app/utils/text_codec.h"

#include <QUrl>

#include <algorithm>
#include <array>
#include <string_view>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const QString kGeneralFailure = QStringLiteral("Не удалось связаться с сервером. Попробуйте ещё раз.");
// Used both to send observations and, in statusFailure, to recognise the one call whose retry
// delay is passed on.
constexpr auto kObservationsPath = "transport/observations";
constexpr int kDefaultRetrySeconds = 5;
// A longer wait asked for by the service is not cut down to this; it is left out of the exception.
constexpr int kMostRetrySeconds = 60;
constexpr std::array<std::string_view, 5> kInvitationErrors = {
    "invitation_used", "invitation_replaced", "invitation_revoked", "invitation_expired", "invalid_invitation"};
// The order is part of the service's contract.
constexpr auto kCapabilities =
    "quil-mode-description-v1,quil-velmor-transports-v1,quil-ss2022-mode-id-v1,quil-external-catalog-v2,"
    "quil-picker-presentation-v1";

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("HttpAccessBackend"), LoggerGroup::application);
    return instance;
}

// The "error" key of the reply's JSON object, when it is a text.
std::optional<std::string> errorKey(const std::optional<Json>& object) {
    if (!object) {
        return std::nullopt;
    }
    const auto found = object->find("error");
    if (found == object->end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// "retry-after" as whole seconds; missing or not a number counts as 5.
long long retryAfterSeconds(const HttpResponse& response) {
    const auto value = response.header("Retry-After");
    bool ok = false;
    // A negative number is returned as it is and filtered out by statusFailure. The date form of
    // the header isn't a number, so it counts as 5 as well.
    const long long seconds = value ? value->trimmed().toLongLong(&ok) : 0;
    return ok ? seconds : kDefaultRetrySeconds;
}

// The sentence of a non-200 answer; the first matching row wins.
AccessException statusFailure(int status, const std::optional<Json>& object, const QString& path,
                              const HttpResponse& response) {
    const auto error = errorKey(object);
    // An empty optional equals no key, so a reply without an error text falls through to the rows
    // that look at the status alone.
    const auto is = [&](std::string_view key) { return error == key; };
    if (status == 403 && is("access_revoked")) {
        return AccessException(QStringLiteral("Доступ отключён администратором."), AccessRejection::revoked);
    }
    // The list is searched only once error is known to be set, as it is dereferenced there.
    if ((status == 404 || status == 410) && error &&
        std::ranges::find(kInvitationErrors, *error) != kInvitationErrors.end()) {
        return AccessException(
            QStringLiteral("Приглашение уже использовано или больше не действует. Попросите новую ссылку."),
            AccessRejection::invitationInvalid);
    }
    // This row and the next match on the key whatever the status is, so they must stay above the
    // rows for the remaining codes.
    if (is("provisioning_pending")) {
        return AccessException(QStringLiteral("Доступ готовится. Это займёт немного времени."));
    }
    if (is("telegram_proxy_unavailable")) {
        return AccessException(QStringLiteral("Прокси временно недоступен. Попробуйте позже."));
    }
    if (status == 400 && is("invalid_name")) {
        return AccessException(QStringLiteral("Проверьте имя и повторите попытку."), AccessRejection::nameInvalid);
    }
    if (status != 429) {
        return AccessException(QStringLiteral("Сервер пока недоступен. Сохранённый доступ остаётся действующим."));
    }
    std::optional<Duration> retryAfter;
    const long long seconds = retryAfterSeconds(response);
    // The delay is set for a throttled observation upload and a wait of 0 to 60 seconds: 0 becomes
    // 1, a missing header gives 5, and 61 leaves it unset. Elsewhere a 429 carries the sentence
    // alone.
    if (path == QLatin1String(kObservationsPath) && is("too_many_requests") && seconds >= 0 &&
        seconds <= kMostRetrySeconds) {
        retryAfter = std::chrono::seconds(std::max(seconds, 1LL));
    }
    return AccessException(QStringLiteral("Слишком много попыток. Подождите немного."), AccessRejection::none,
                           retryAfter);
}

// Callers check is_string first; on another type get would throw a JSON exception.
QString textOf(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

}  // namespace

// The scheduler is kept as a bare pointer, so it has to outlive this object and the calls still
// running.
HttpAccessBackend::HttpAccessBackend(QString base, HttpClientFactory clients, Scheduler& scheduler)
    : m_endpoint{std::move(base), std::move(clients), &scheduler} {}

// Resolving "." drops the last segment and keeps the slash: a path of /api/profile gives /api/.
// The slash matters, because call paths are resolved against this base.
QString HttpAccessBackend::defaultBase() {
    // The profile URL is this base resolved with "profile"; both follow the service origin.
    return QUrl(accessApiProfileUrl()).resolved(QUrl(QStringLiteral("."))).toString(QUrl::FullyEncoded);
}

// Takes both arguments by value, so the coroutine frame owns them and a running call doesn't
// depend on the backend object. exchange can take references because this frame waits for it.
QCoro::Task<HttpAccessBackend::Reply> HttpAccessBackend::request(Endpoint endpoint, Call call) {
    ErrorPtr failure;
    try {
        co_return co_await exchange(endpoint, call);
    } catch (const AccessException& rejected) {
        logger().info(QStringLiteral("access call \"%1\" refused: %2").arg(call.path, rejected.message()));
        throw;
    } catch (...) {
        // Takes whatever isn't an AccessException, the format errors thrown by exchange among
        // them. The cause goes to the log, and the caller gets the general sentence.
        failure = ErrorPtr::current();
    }
    logger().warning(QStringLiteral("access call \"%1\" failed: %2").arg(call.path, failure->toString()));
    throw AccessException(kGeneralFailure);
}

QCoro::Task<HttpAccessBackend::Reply> HttpAccessBackend::exchange(const Endpoint& endpoint, const Call& call) {
    const bool profile = call.form == ReplyForm::profileText;
    HttpRequest http;
    // The presence of a body alone decides the method, so a call that must be a POST needs at
    // least an empty object.
    http.method = call.body ? "POST" : "GET";
    // A relative path replaces whatever follows the last slash of the base: "activate" on /api/
    // gives /api/activate, but on /api it would give /activate.
    http.url = QUrl(endpoint.base).resolved(QUrl(call.path)).toString(QUrl::FullyEncoded);
    http.limits = HttpLimits{.connect = kConnectLimit};
    http.headers = {{"Accept", profile ? "text/plain" : "application/json"}, {"Cache-Control", "no-store"}};
    if (call.session) {
        http.headers.push_back({"Authorization", "Bearer " + call.session->grant().toUtf8()});
    }
    if (profile) {
        http.headers.push_back({"X-Quil-Capabilities", kCapabilities});
    }
    if (call.body) {
        http.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
        http.body = QByteArray::fromStdString(call.body->dump());
    }

    const std::size_t cap = profile ? kMostProfileBytes : kMostReplyBytes;
    // Shared with the sink, which keeps the buffer alive for as long as the sink itself exists.
    auto body = std::make_shared<QByteArray>();
    // The size is tested before appending, so the buffer never passes the cap. With a cap of 10
    // and 8 bytes held, a chunk of 2 fits and a chunk of 3 throws.
    const HttpBodySink keep = [body, cap](const HttpResponse&, QByteArrayView chunk) {
        if (static_cast<std::size_t>(body->size()) + static_cast<std::size_t>(chunk.size()) > cap) {
            throw FormatException(QStringLiteral("Access response too large"));
        }
        body->append(chunk);
    };
    ExchangeClient client(endpoint.clients(), *endpoint.scheduler, kCallLimit, call.cancelled);
    const HttpResponse response = co_await client->stream(std::move(http), keep);

    // The encoding and JSON checks come before the status check, so an error reply that can't be
    // read ends in the general sentence, not in the one for its status.
    auto text = decodeUtf8Strict(*body);
    if (!text) {
        throw FormatException(QStringLiteral("Access response is not UTF-8"));
    }
    const QByteArray type = response.mediaType();
    std::optional<Json> object;
    // Parsed for profile calls and for error statuses too, since statusFailure looks for the error
    // key in this object.
    if (type == "application/json") {
        // Parsed without exceptions: a parser's message quotes the reply, which may hold a grant.
        auto parsed = parseBoundedJson(std::string_view(body->constData(), static_cast<std::size_t>(body->size())),
                                       kMostServiceJsonDepth);
        if (!parsed) {
            throw FormatException(QStringLiteral("Access response is not JSON"));
        }
        // Other JSON values, such as an array, leave the object unset; with status 200 that is
        // refused below.
        if (parsed->is_object()) {
            object = std::move(*parsed);
        }
    }
    // Just 200 counts as success; other 2xx codes are handled as refusals.
    if (response.statusCode != 200) {
        throw statusFailure(response.statusCode, object, call.path, response);
    }
    if (profile && type == "text/plain") {
        co_return Reply{.text = std::move(*text)};
    }
    // A profile is accepted as plain text only, so a JSON object in answer to a profile call fails
    // here even with status 200.
    if (profile || !object) {
        throw FormatException(QStringLiteral("Invalid access response"));
    }
    co_return Reply{.object = std::move(*object)};
}

// Sent without a session, so no Authorization header goes out; the session is what the reply
// brings.
QCoro::Task<AccessSession> HttpAccessBackend::activate(Json claim) {
    Call call{.path = QStringLiteral("activate"), .body = std::move(claim)};
    const Reply reply = co_await request(m_endpoint, std::move(call));
    co_return AccessSession::decode(reply.object);
}

QCoro::Task<AccessStatus> HttpAccessBackend::status(AccessSession session, Json device) {
    const QString userId = session.userId();
    Json body = Json::object();
    body["device"] = std::move(device);
    Call call{.path = QStringLiteral("seen"), .body = std::move(body), .session = session};
    const Reply reply = co_await request(m_endpoint, std::move(call));
    const Json& object = reply.object;
    const auto user = object.find("user_id");
    const auto ready = object.find("ready");
    const auto merid = object.find("merid");
    // The reply must name the user whose session was sent, or another user's state could be taken
    // for this one's. The merid flag is optional: missing it reads as false, but a value that
    // isn't a boolean spoils the reply.
    if (user == object.end() || !user->is_string() || textOf(*user) != userId || ready == object.end() ||
        !ready->is_boolean() || (merid != object.end() && !merid->is_boolean())) {
        throw FormatException(QStringLiteral("Wrong access identity"));
    }
    co_return AccessStatus{.ready = ready->get<bool>(), .merid = merid != object.end() && merid->get<bool>()};
}

QCoro::Task<AccessInvitation> HttpAccessBackend::currentInvitation(AccessSession session) {
    Call call{.path = QStringLiteral("invitation"), .session = std::move(session)};
    const Reply reply = co_await request(m_endpoint, std::move(call));
    co_return AccessInvitation::decode(reply.object);
}

QCoro::Task<AccessInvitation> HttpAccessBackend::replaceInvitation(AccessSession session, QString requestId) {
    Json body = Json::object();
    body["request_id"] = requestId.toStdString();
    Call call{.path = QStringLiteral("invitation/replace"), .body = std::move(body), .session = std::move(session)};
    const Reply reply = co_await request(m_endpoint, std::move(call));
    co_return AccessInvitation::decode(reply.object);
}

// The one call here that asks for text and takes a cancellation token from its caller.
QCoro::Task<QString> HttpAccessBackend::profile(AccessSession session, CancellationToken cancelled) {
    Call call{.path = QStringLiteral("profile"),
              .session = std::move(session),
              .form = ReplyForm::profileText,
              .cancelled = std::move(cancelled)};
    // Not const, unlike the replies elsewhere, so that the text can be moved out.
    Reply reply = co_await request(m_endpoint, std::move(call));
    co_return std::move(reply.text);
}

QCoro::Task<TelegramProxyLink> HttpAccessBackend::telegramProxy(AccessSession session) {
    // The empty object has no content to convey; it makes the call a POST.
    Call call{.path = QStringLiteral("telegram-proxy/share"), .body = Json::object(), .session = std::move(session)};
    const Reply reply = co_await request(m_endpoint, std::move(call));
    co_return TelegramProxyLink::decode(reply.object);
}

// Returns the ids that the service confirms. They aren't compared with the events sent, so that is
// left to the caller; repeated ids merge in the set, and an empty array gives an empty set.
QCoro::Task<std::set<QString>> HttpAccessBackend::uploadTransportObservations(AccessSession session, Json events) {
    Json body = Json::object();
    body["events"] = std::move(events);
    Call call{.path = QString::fromLatin1(kObservationsPath), .body = std::move(body), .session = std::move(session)};
    const Reply reply = co_await request(m_endpoint, std::move(call));
    const auto ids = reply.object.find("ids");
    // Each element is checked before any is read, so a single id that isn't a string refuses the
    // whole acknowledgement and no partial set is returned.
    if (ids == reply.object.end() || !ids->is_array() ||
        !std::ranges::all_of(*ids, [](const Json& id) { return id.is_string(); })) {
        throw FormatException(QStringLiteral("Invalid transport observation acknowledgement"));
    }
    std::set<QString> acknowledged;
    for (const Json& id : *ids) {
        acknowledged.insert(textOf(id));
    }
    co_return acknowledged;
}

}  // namespace quil
