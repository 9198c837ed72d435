/*
 * Checks whether a public site answers over HTTPS, in four steps run in order: DNS, TCP, TLS and
 * one HTTP request for the root. The typed text is first normalised to a plain ASCII host name or
 * refused with a message for the user; a transport session then does the network work, one
 * operation per stage. Each wait races the operation against cancellation and a time limit, and
 * failures become error kinds through the tables at the top. The first stage that did not go well
 * decides the conclusion. The engine keeps one current run: a new check cancels the one before it,
 * and both cancel() and the running coroutine share that run's state.
 */
#include "app/quil/domain/site_diagnostics.h"

#include "app/core/async/shared_future.h"
#include "app/core/logging/logger.h"
#include "app/core/utils/validators.h"

#include <QRegularExpression>
#include <QUuid>

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace quil {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The reference is looked up on the first call and kept for later ones.
const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("SiteDiagnosticsEngine"), LoggerGroup::application);
    return instance;
}

// Ties an error kind to its text name and to the status that a stage failing with it gets.
struct ErrorKindEntry {
    SiteDiagnosticErrorKind kind;
    const char* name;
    SiteDiagnosticStatus status;
};

// entryOf() uses the enum value as an index, so the rows must stand in the order of the enum and a
// new kind needs its row at the same position. The names also matter for behaviour: a failure a
// session reports by text is matched against them, so a renamed entry would drop to the stage's
// fallback kind.
constexpr std::array<ErrorKindEntry, 17> kErrorKinds{{
    {SiteDiagnosticErrorKind::unsupportedPlatform, "unsupported_platform", SiteDiagnosticStatus::skipped},
    {SiteDiagnosticErrorKind::unsupportedAddress, "unsupported_address", SiteDiagnosticStatus::skipped},
    {SiteDiagnosticErrorKind::proxyAddressUnverifiable, "proxy_address_unverifiable", SiteDiagnosticStatus::skipped},
    {SiteDiagnosticErrorKind::dnsFailed, "dns_failed", SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::networkUnavailable, "network_unavailable", SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::destinationUnreachable, "destination_unreachable", SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::connectionRefused, "connection_refused", SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::tcpFailed, "tcp_failed", SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::tlsVerificationOrHandshakeFailed, "tls_verification_or_handshake_failed",
     SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::invalidHttpResponse, "invalid_http_response", SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::responseHeadersTooLarge, "response_headers_too_large", SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::connectionClosed, "connection_closed", SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::httpFailed, "http_failed", SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::httpStatus, "http_status", SiteDiagnosticStatus::error},
    {SiteDiagnosticErrorKind::timeout, "timeout", SiteDiagnosticStatus::timeout},
    {SiteDiagnosticErrorKind::cancelled, "cancelled", SiteDiagnosticStatus::cancelled},
    {SiteDiagnosticErrorKind::dependencyFailed, "dependency_failed", SiteDiagnosticStatus::skipped},
}};

const ErrorKindEntry& entryOf(SiteDiagnosticErrorKind kind) {
    return kErrorKinds[static_cast<std::size_t>(kind)];
}

// Indexed by the enum value and searched in reverse by siteStatusByName(), so the order must be
// that of SiteDiagnosticStatus.
constexpr std::array<const char*, 5> kStatusNames{"ok", "error", "timeout", "cancelled", "skipped"};
// Per stage: its name, the conclusion of a network-down error there, and the error kind of a
// failure the session did not name.
struct StageTraits {
    const char* name;
    // Used by conclude() when the stage failed with networkUnavailable. For HTTP this gives
    // httpError, whereas an HTTP failure without a status code is otherwise inconclusive.
    SiteDiagnosticConclusionKind networkDown;
    SiteDiagnosticErrorKind fallback;
};

// Indexed by the stage kind, so the rows follow the order of SiteDiagnosticStageKind.
constexpr std::array<StageTraits, 4> kStages{{
    {"dns", SiteDiagnosticConclusionKind::dnsError, SiteDiagnosticErrorKind::dnsFailed},
    {"tcp", SiteDiagnosticConclusionKind::tcpError, SiteDiagnosticErrorKind::tcpFailed},
    {"tls", SiteDiagnosticConclusionKind::tlsError, SiteDiagnosticErrorKind::tlsVerificationOrHandshakeFailed},
    {"http", SiteDiagnosticConclusionKind::httpError, SiteDiagnosticErrorKind::httpFailed},
}};

const StageTraits& traitsOf(SiteDiagnosticStageKind kind) {
    return kStages[static_cast<std::size_t>(kind)];
}
// Indexed by the conclusion kind; the order must match the enum.
constexpr std::array<const char*, 9> kConclusionNames{"reachable", "cancelled", "timeout",   "unsupported", "dns_error",
                                                      "tcp_error", "tls_error", "http_error", "inconclusive"};

// --- host normalisation ---------------------------------------------------------------------

const QString kGeneralMessage = QStringLiteral("Введите публичный домен или HTTPS-ссылку, например example.com.");
const QString kPortMessage = QStringLiteral("Проверка поддерживает только HTTPS на стандартном порту 443.");
const QString kIdnMessage = QStringLiteral("Для домена с нелатинскими символами укажите его ASCII-форму (xn--…).");
const QString kAddressMessage = QStringLiteral("Укажите публичное доменное имя, а не IP-адрес.");
const QString kLocalMessage = QStringLiteral("Локальные и служебные домены этой проверкой не поддерживаются.");

// Counted in UTF-16 units after trimming, so it bounds a whole pasted link and not just the host.
constexpr qsizetype kMaxInputLength = 4096;
// Applied once a trailing root dot is gone: a name of 253 characters plus that dot is still
// accepted.
constexpr qsizetype kMaxHostLength = 253;

// Ends normalisation by throwing; [[noreturn]] lets callers go on without an else branch, since
// the text is valid past every refuse().
[[noreturn]] void refuse(const QString& message) {
    throw SiteDiagnosticInputException(message);
}

// The pattern is anchored at both ends, so the whole text has to be a scheme: a letter first, then
// letters, digits, plus, dot or hyphen.
bool isSchemeText(const QString& text) {
    static const QRegularExpression scheme(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*")));
    return scheme.match(text).hasMatch();
}

// The host and port of an absolute URI, split as RFC 3986 reads an authority. The host keeps
// exactly what was typed: a general URI parser would convert a non-ASCII name to its xn-- form
// or decode escapes, and the check must refuse such names instead of rewriting them.
struct Authority {
    QString host;
    // "example.com:" with nothing after the colon also ends up here as empty and counts as no
    // port.
    QString port;  // the digits as written; empty when no port was written
};

Authority splitAuthority(const QString& uri) {
    const qsizetype colon = uri.indexOf(QLatin1Char(':'));
    const QString scheme = uri.left(colon);
    // left(-1) would return the whole text, so the colon position is tested as well as the scheme;
    // zero means an empty scheme.
    if (colon <= 0 || !isSchemeText(scheme) || scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        refuse(kGeneralMessage);
    }
    const QStringView rest = QStringView(uri).mid(colon + 1);
    if (!rest.startsWith(QLatin1String("//"))) {
        refuse(kGeneralMessage);
    }
    QStringView authority = rest.mid(2);
    const auto end = std::ranges::find_if(authority, [](QChar c) {
        return c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#');
    });
    authority = authority.left(end - authority.begin());
    // User information cannot hold "@", so the host starts after the last one.
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);

    Authority out;
    QStringView afterHost;
    // A bracketed address contains colons of its own, so its port is looked for only after the
    // closing bracket.
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0) {
            refuse(kGeneralMessage);
        }
        out.host = authority.mid(1, close - 1).toString();
        in6_addr address{};
        // Only a well-formed IPv6 literal gets past here. It is still no domain name, and the
        // label check in normalizeSiteDiagnosticHost() turns it away: "::1" has a single label.
        if (inet_pton(AF_INET6, out.host.toLatin1().constData(), &address) != 1) {
            refuse(kGeneralMessage);
        }
        afterHost = authority.mid(close + 1);
        if (!afterHost.isEmpty() && !afterHost.startsWith(QLatin1Char(':'))) {
            refuse(kGeneralMessage);
        }
    } else {
        // The first colon starts the port. In "a.com:1:2" the port becomes "1:2", which the digit
        // check below refuses.
        const qsizetype portColon = authority.indexOf(QLatin1Char(':'));
        out.host = (portColon < 0 ? authority : authority.left(portColon)).toString();
        afterHost = portColon < 0 ? QStringView() : authority.mid(portColon);
    }
    if (!afterHost.isEmpty()) {
        out.port = afterHost.mid(1).toString();
        // Compares with ASCII digits directly, because QChar::isDigit() would also accept digits
        // of other scripts. An empty port passes.
        if (!std::ranges::all_of(out.port, [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); })) {
            refuse(kGeneralMessage);
        }
    }
    return out;
}

// Compares text instead of converting to a number, so a long run of digits cannot overflow.
// Leading zeros are skipped but the last digit is kept: "00443" is compared as "443", and "000" as
// "0".
bool isDefaultPort(const QString& digits) {
    qsizetype first = 0;
    while (first + 1 < digits.size() && digits[first] == QLatin1Char('0')) {
        ++first;
    }
    return QStringView(digits).mid(first) == QLatin1String("443");
}

// Only ASCII letters are lowered: a character outside ASCII must still be there for the check
// that refuses it, never turned into a Latin letter by Unicode case mapping.
QString asciiLower(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) {
            c = QChar(c.unicode() + ('a' - 'A'));
        }
    }
    return out;
}

// Matches a reserved name itself or anything below it. The added dot keeps whole labels together:
// "a.test" is local, "mytest.com" and "example.com" are not. Expects a lower-case host without a
// trailing dot. Single-label names are refused earlier, so from normalisation the equality test
// matters for "home.arpa".
bool isLocalName(const QString& host) {
    static const std::array<QLatin1String, 8> kReserved{
        QLatin1String("localhost"), QLatin1String("local"), QLatin1String("internal"), QLatin1String("invalid"),
        QLatin1String("test"),      QLatin1String("example"), QLatin1String("onion"), QLatin1String("home.arpa")};
    return std::ranges::any_of(kReserved, [&host](QLatin1String name) {
        return host == name || host.endsWith(QLatin1Char('.') + name);
    });
}

// --- conclusion -----------------------------------------------------------------------------

const QString kSuffix =
    QStringLiteral(" Проверено через текущую сеть устройства; правило маршрута и выходной IP не определялись.");
// Starts with a space, like kSuffix, because both are appended straight after a finished sentence.
const QString kCauseUnknown = QStringLiteral(" Точная причина не установлена.");

// The conclusion for a stage that failed with no HTTP code to quote. The HTTP case leaves the
// switch for the inconclusive text, which also serves results that have no usable HTTP stage at
// all.
SiteDiagnosticConclusion withoutCode(SiteDiagnosticStageKind stage) {
    switch (stage) {
        case SiteDiagnosticStageKind::dns:
            return {SiteDiagnosticConclusionKind::dnsError,
                    QStringLiteral("Не удалось получить DNS-ответ. Возможны проблема DNS, сети или доменного имени.") +
                        kCauseUnknown + kSuffix};
        case SiteDiagnosticStageKind::tcp:
            return {SiteDiagnosticConclusionKind::tcpError,
                    QStringLiteral("Не удалось установить TCP-соединение на порту 443 по проверенным адресам. "
                                   "Возможны проблема сети, фильтрация или недоступность сайта.") +
                        kCauseUnknown + kSuffix};
        case SiteDiagnosticStageKind::tls:
            return {SiteDiagnosticConclusionKind::tlsError,
                    QStringLiteral("Не удалось установить проверенное TLS-соединение. Возможны проблема "
                                   "сертификата, несовместимость или вмешательство в соединение.") +
                        kCauseUnknown + kSuffix};
        case SiteDiagnosticStageKind::http:
            break;
    }
    return {SiteDiagnosticConclusionKind::inconclusive,
            QStringLiteral("Не удалось получить корректные HTTPS-заголовки. Возможны ограничения автоматических "
                           "запросов или проблема соединения.") +
                kCauseUnknown + kSuffix};
}

// Reached through conclude() for a stage that is not ok but has a code. 401, 403 and 429 must be
// tested before the ranges, or they would get the general text: 404 takes the "below 500" branch,
// 503 the last one. The kind is httpError in each case, even where the text says that the
// connection itself worked.
SiteDiagnosticConclusion withCode(qint64 code) {
    const QString number = QString::number(code);
    QString text;
    if (code == 401) {
        text = QStringLiteral("Сайт ответил HTTP 401: для ресурса требуется авторизация. Соединение с сайтом установлено.");
    } else if (code == 403) {
        text = QStringLiteral("Сайт ответил HTTP 403: возможны защита от автоматических запросов или ограничение "
                              "доступа. Это само по себе не означает сбой VPN.");
    } else if (code == 429) {
        text = QStringLiteral("Сайт ответил HTTP 429: запросы временно ограничены. Соединение с сайтом установлено.");
    } else if (code < 500) {
        text = QStringLiteral("Сайт ответил HTTP ") + number +
               QStringLiteral(". Корневой ресурс может не поддерживать запрос HEAD; соединение с сайтом установлено.");
    } else {
        text = QStringLiteral("Сайт или промежуточный узел ответил HTTP ") + number +
               QStringLiteral(": возможна ошибка сервиса. Это не доказывает сбой VPN.");
    }
    return {SiteDiagnosticConclusionKind::httpError, text + kSuffix};
}

// The conclusion when no stage failed. A code from 300 to 399, such as 301, gets the text about a
// redirect that was not followed; other codes get the plain one.
SiteDiagnosticConclusion reachable(const SiteDiagnosticStage& http) {
    // A stored result may claim four good stages without a code; saying "HTTP null" would be
    // wrong, and no header block was shown to have been read.
    if (!http.httpCode) {
        return withoutCode(SiteDiagnosticStageKind::http);
    }
    const QString number = QString::number(*http.httpCode);
    if (*http.httpCode >= 300 && *http.httpCode <= 399) {
        return {SiteDiagnosticConclusionKind::reachable,
                QStringLiteral("Сайт ответил HTTP ") + number +
                    QStringLiteral(" и предложил перенаправление. Переход по нему не выполнялся.") + kSuffix};
    }
    return {SiteDiagnosticConclusionKind::reachable,
            QStringLiteral("Корень сайта ответил HTTP ") + number +
                QStringLiteral(". Отдельные страницы, вход в аккаунт и видео не проверялись.") + kSuffix};
}

// --- stage runner ---------------------------------------------------------------------------

// A stage's wait that ran out. Sessions never raise it, so it can't be taken for their errors.
class StageLimitExpired : public AppError {
public:
    using AppError::AppError;
    // A kind of its own lets kindOfFailure() tell the engine's limit from a timeout that a session
    // reports by name.
    std::string_view kindName() const override { return "StageLimitExpired"; }
};

// Runs a session operation while holding the session, so an operation the engine stopped
// waiting for still has its object until it ends.
template <typename T>
QCoro::Task<T> holdingSession([[maybe_unused]] std::shared_ptr<SiteDiagnosticSession> session,
                              QCoro::Task<T> operation) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
    } else {
        co_return co_await std::move(operation);
    }
}

// The first of: the operation, the run's cancellation signal, the stage's limit. What loses is
// ignored.
template <typename T>
QCoro::Task<T> firstOf(std::shared_ptr<SiteDiagnosticSession> session, QCoro::Task<T> operation,
                       CancellationToken signal, Duration limit, Scheduler& scheduler) {
    // The operation moves into a coroutine that owns the session. It may lose the race and keep
    // running after this function has returned, so it must not depend on this frame.
    const auto running = SharedFuture<T>::fromTask(holdingSession(std::move(session), std::move(operation)));
    Completer<T> first;
    forwardOutcome(running, first);
    // The registration and the timer below are named locals so that they live until the wait ends;
    // as temporaries they would be destroyed before the co_await.
    auto registration = signal.onCancel(
        [first]() mutable { first.fail(SiteDiagnosticFailure(SiteDiagnosticErrorKind::cancelled)); });
    Timer timer = scheduler.singleShot(limit, [first, limit]() mutable {
        first.fail(StageLimitExpired(QStringLiteral("stage limit of %1 ms passed").arg(limit.count())));
    });
    // Returns the winner's value or throws its error: the operation's own, a cancelled failure, or
    // StageLimitExpired.
    co_return co_await first.future();
}

// Maps whatever ended a stage to one error kind. The engine's own limit gives timeout; a
// SiteDiagnosticFailure with a name from kErrorKinds gives that kind; an unknown name or any other
// exception gives the stage's fallback, for example tcpFailed during TCP.
SiteDiagnosticErrorKind kindOfFailure(const ErrorPtr& failure, SiteDiagnosticStageKind stage) {
    if (failure.as<StageLimitExpired>() != nullptr) {
        return SiteDiagnosticErrorKind::timeout;
    }
    if (const auto* reported = failure.as<SiteDiagnosticFailure>()) {
        if (const auto kind = siteErrorKindByName(reported->kind())) {
            return *kind;
        }
    }
    return traitsOf(stage).fallback;
}

// Whole milliseconds with the rest cut off, so 1999 microseconds count as 1. Takes monotonic time,
// which a change of the wall clock does not disturb.
qint64 millisecondsSince(const Clock& clock, MonoTime start) {
    return std::chrono::duration_cast<milliseconds>(clock.monotonicNow() - start).count();
}

}  // namespace

// --- names ----------------------------------------------------------------------------------

QString siteStageKindName(SiteDiagnosticStageKind kind) {
    return QString::fromLatin1(traitsOf(kind).name);
}

QString siteStatusName(SiteDiagnosticStatus status) {
    return QString::fromLatin1(kStatusNames[static_cast<std::size_t>(status)]);
}

// Exact and case-sensitive; an unknown name gives nullopt and not a default status.
std::optional<SiteDiagnosticStatus> siteStatusByName(QStringView name) {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
        if (name == QLatin1String(kStatusNames[i])) {
            return static_cast<SiteDiagnosticStatus>(i);
        }
    }
    return std::nullopt;
}

QString siteErrorKindName(SiteDiagnosticErrorKind kind) {
    return QString::fromLatin1(entryOf(kind).name);
}

// Exact and case-sensitive. kindOfFailure() relies on nullopt for names outside the table.
std::optional<SiteDiagnosticErrorKind> siteErrorKindByName(QStringView name) {
    for (const auto& entry : kErrorKinds) {
        if (name == QLatin1String(entry.name)) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

// Some failures are not errors as a status: unsupportedAddress gives skipped, and timeout and
// cancelled give the statuses of the same names.
SiteDiagnosticStatus siteStatusOf(SiteDiagnosticErrorKind kind) {
    return entryOf(kind).status;
}

QString siteConclusionKindName(SiteDiagnosticConclusionKind kind) {
    return QString::fromLatin1(kConclusionNames[static_cast<std::size_t>(kind)]);
}

// --- values ---------------------------------------------------------------------------------

SiteDiagnosticResult::SiteDiagnosticResult(QString id, QString targetHost, WallTime startedAt, qint64 durationMs,
                                           std::vector<SiteDiagnosticStage> stages,
                                           SiteDiagnosticConclusion conclusion)
    : m_id(std::move(id)),
      m_targetHost(std::move(targetHost)),
      m_startedAt(startedAt),
      m_durationMs(durationMs),
      m_stages(std::move(stages)),
      m_conclusion(std::move(conclusion)) {}

// Takes any text as the kind; whether it is a known one is decided only when kindOfFailure() looks
// it up.
SiteDiagnosticFailure::SiteDiagnosticFailure(QString kind, std::source_location where)
    : AppError(std::move(kind), where) {}

// Stores the kind as its table name, so both constructors are read back through the same lookup.
SiteDiagnosticFailure::SiteDiagnosticFailure(SiteDiagnosticErrorKind kind, std::source_location where)
    : AppError(siteErrorKindName(kind), where) {}

// --- normalisation and conclusion -------------------------------------------------------------

QString normalizeSiteDiagnosticHost(const QString& input) {
    const QString text = trimUnicode(input);
    // The size is tested after trimming, so surrounding blanks neither count towards the limit nor
    // make an empty input look filled.
    if (text.isEmpty() || text.size() > kMaxInputLength) {
        refuse(kGeneralMessage);
    }
    // Trimming removed the outer blanks; this refuses spaces and control characters left inside. A
    // backslash is refused too, since some URL parsers read it as a slash and would see another
    // host.
    if (std::ranges::any_of(text, [](QChar c) {
            return c.unicode() <= 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\');
        })) {
        refuse(kGeneralMessage);
    }
    const QString uri = text.contains(QLatin1String("://")) ? text : QStringLiteral("https://") + text;
    const Authority authority = splitAuthority(uri);
    if (authority.host.isEmpty()) {
        refuse(kGeneralMessage);
    }
    if (!authority.port.isEmpty() && !isDefaultPort(authority.port)) {
        refuse(kPortMessage);
    }
    QString host = asciiLower(authority.host);
    // Removes one root dot, so "example.com." and "example.com" give the same host. With two dots
    // an empty last label remains, and the label check refuses it.
    if (host.endsWith(QLatin1Char('.'))) {
        host.chop(1);
    }
    // Has to run before the label check, which would refuse the same names with the general
    // message and not with the hint about the xn-- form.
    if (host.contains(QLatin1Char('%')) || std::ranges::any_of(host, [](QChar c) { return c.unicode() > 0x7f; })) {
        refuse(kIdnMessage);
    }
    // One label: 1 to 63 characters, beginning and ending with a letter or digit. The middle part
    // takes up to 61, plus the two ends makes 63. Being static, it can be used in the lambda below
    // without a capture.
    static const QRegularExpression label(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?")));
    const QStringList labels = host.split(QLatin1Char('.'));
    // At least two labels are required, so "localhost" is refused here with the general message,
    // before isLocalName() sees it.
    if (host.size() > kMaxHostLength || labels.size() < 2 ||
        !std::ranges::all_of(labels, [](const QString& part) { return label.match(part).hasMatch(); })) {
        refuse(kGeneralMessage);
    }
    static const QRegularExpression digitsAndDots(QRegularExpression::anchoredPattern(QStringLiteral("[0-9.]+")));
    static const QRegularExpression letter(QStringLiteral("[a-z]"));
    if (digitsAndDots.match(host).hasMatch() || !letter.match(labels.last()).hasMatch()) {
        refuse(kAddressMessage);
    }
    if (isLocalName(host)) {
        refuse(kLocalMessage);
    }
    return host;
}

// Expects the stages in the order they ran, because the first one that is not ok decides and the
// skipped ones after it are ignored. DNS ok, TCP refused, TLS and HTTP skipped therefore gives the
// TCP conclusion. An empty list has no failed stage and no HTTP stage, and ends as inconclusive.
SiteDiagnosticConclusion conclude(const std::vector<SiteDiagnosticStage>& stages) {
    const auto failed = std::ranges::find_if(
        stages, [](const SiteDiagnosticStage& stage) { return stage.status != SiteDiagnosticStatus::ok; });
    if (failed == stages.end()) {
        const auto http = std::ranges::find(stages, SiteDiagnosticStageKind::http, &SiteDiagnosticStage::stage);
        return http == stages.end() ? withoutCode(SiteDiagnosticStageKind::http) : reachable(*http);
    }
    const SiteDiagnosticStage& stage = *failed;
    // Cancelled and timeout are decided by status alone, before the error kind is looked at.
    if (stage.status == SiteDiagnosticStatus::cancelled) {
        return {SiteDiagnosticConclusionKind::cancelled, QStringLiteral("Проверка остановлена.") + kSuffix};
    }
    if (stage.status == SiteDiagnosticStatus::timeout) {
        return {SiteDiagnosticConclusionKind::timeout,
                QStringLiteral("Этап ") + siteStageKindName(stage.stage).toUpper() +
                    QStringLiteral(" не завершился вовремя. Возможны задержка сети, фильтрация или проблема "
                                   "сайта; причина не установлена.") +
                    kSuffix};
    }
    // A stage without an error kind is treated as dependencyFailed, which has no case of its own
    // and so reaches the general texts below.
    switch (stage.errorKind.value_or(SiteDiagnosticErrorKind::dependencyFailed)) {
        case SiteDiagnosticErrorKind::proxyAddressUnverifiable:
            return {SiteDiagnosticConclusionKind::unsupported,
                    QStringLiteral("DNS вернул служебный адрес, который может принадлежать прокси (fake-IP). "
                                   "Проверка такого адреса пропущена; недоступность сайта не доказана.") +
                        kSuffix};
        case SiteDiagnosticErrorKind::unsupportedAddress:
            return {SiteDiagnosticConclusionKind::unsupported,
                    QStringLiteral("DNS вернул локальный, зарезервированный или неподдерживаемый адрес. "
                                   "Подключение к нему не выполнялось; DNS также может использовать адреса "
                                   "прокси.") +
                        kSuffix};
        case SiteDiagnosticErrorKind::unsupportedPlatform:
            return {SiteDiagnosticConclusionKind::unsupported,
                    QStringLiteral("Проверка доступна в установленном приложении.")};
        case SiteDiagnosticErrorKind::networkUnavailable:
            return {traitsOf(stage.stage).networkDown,
                    QStringLiteral("Система сообщила, что сеть недоступна. Проверка не позволяет определить "
                                   "состояние самого сайта или VPN.") +
                        kSuffix};
        default:
            break;
    }
    // An HTTP 403 arrives here as status error with kind httpStatus and gets the text for its
    // code; a refused connection has no code and gets the text for its stage.
    return stage.httpCode ? withCode(*stage.httpCode) : withoutCode(stage.stage);
}

// --- engine ---------------------------------------------------------------------------------

struct SiteDiagnosticsEngine::Run {
    explicit Run(std::shared_ptr<SiteDiagnosticSession> used) : session(std::move(used)) {}

    // Never null: check() refuses a missing session before it creates the run.
    std::shared_ptr<SiteDiagnosticSession> session;
    // Wakes the stage that is being waited for; see firstOf().
    CancellationSource signal;
    // Remembers the cancellation for moments when no wait is in progress, such as between two
    // stages, and makes a second cancel() do nothing.
    bool cancelled = false;
};

SiteDiagnosticsEngine::SiteDiagnosticsEngine(std::shared_ptr<SiteDiagnosticTransport> transport,
                                             const Clock& clock, Scheduler& scheduler, Duration stageLimit,
                                             Duration overallLimit)
    : m_transport(std::move(transport)),
      m_clock(clock),
      m_scheduler(scheduler),
      m_stageLimit(stageLimit),
      m_overallLimit(overallLimit) {}

// The way to obtain an engine: check() calls shared_from_this(), which needs the object to be
// owned by a shared_ptr. The clock and the scheduler are held by reference or used as such during
// a check, so they must outlive it.
std::shared_ptr<SiteDiagnosticsEngine> SiteDiagnosticsEngine::create(std::shared_ptr<SiteDiagnosticTransport> transport,
                                                                     const Clock& clock, Scheduler& scheduler,
                                                                     Duration stageLimit, Duration overallLimit) {
    return std::shared_ptr<SiteDiagnosticsEngine>(
        new SiteDiagnosticsEngine(std::move(transport), clock, scheduler, stageLimit, overallLimit));
}

QCoro::Task<SiteDiagnosticResult> SiteDiagnosticsEngine::check(QString host, SiteStageCallback onStage) {
    if (m_disposed) {
        throw StateError(QStringLiteral("Site diagnostics has been disposed."));
    }
    // Comes before cancel(), so a refused host throws and leaves a check that is already running
    // alone.
    const QString target = normalizeSiteDiagnosticHost(host);
    // Keeps the engine alive across the suspensions below, even if the caller drops its last
    // reference meanwhile.
    const auto self = shared_from_this();
    // Only one check runs at a time. The older one still completes, with its own result.
    cancel();
    auto session = m_transport->open(target);
    if (!session) {
        throw StateError(QStringLiteral("the site check transport gave no session"));
    }
    const auto run = std::make_shared<Run>(std::move(session));
    m_current = run;
    // Wall time is only for the record; durations and limits use the monotonic start taken next.
    const WallTime startedAt = std::chrono::floor<microseconds>(m_clock.now());
    const MonoTime start = m_clock.monotonicNow();
    logger().debug(QStringLiteral("site check started"));

    std::vector<SiteDiagnosticStage> stages;
    ErrorPtr unexpected;
    try {
        for (const auto kind : kSiteDiagnosticStageKinds) {
            SiteDiagnosticStage stage;
            // A skipped stage is not ok either, so one failure carries through to the end: after a
            // failed TCP stage, both TLS and HTTP are recorded as dependencyFailed. The list thus
            // keeps an entry for each stage.
            if (!stages.empty() && stages.back().status != SiteDiagnosticStatus::ok) {
                stage = {.stage = kind,
                         .status = SiteDiagnosticStatus::skipped,
                         .errorKind = SiteDiagnosticErrorKind::dependencyFailed};
            } else {
                // The overall limit covers all stages together, including time spent in the
                // listener, so each stage gets what is left of it.
                const auto elapsed = std::chrono::duration_cast<microseconds>(m_clock.monotonicNow() - start);
                stage = co_await checkStage(run, kind, m_overallLimit - elapsed);
            }
            stages.push_back(stage);
            // The inner try keeps a listener's exception away from the outer one, where it would
            // end the check. A listener may call cancel(); the next stage notices that before it
            // starts.
            try {
                if (onStage) {
                    onStage(stage);
                }
            } catch (...) {
                logger().debug(QStringLiteral("a stage listener failed; the check goes on"));
            }
        }
    } catch (...) {
        unexpected = ErrorPtr::current();
    }
    // The session is closed after a good run as well. It may have been cancelled already by a
    // failed stage or by cancel(), so a session must accept repeated calls. An error from here is
    // reported only if there was none before it.
    try {
        run->session->cancel();
    } catch (...) {
        if (!unexpected) {
            unexpected = ErrorPtr::current();
        }
    }
    const qint64 durationMs = millisecondsSince(m_clock, start);
    // A newer check may have replaced m_current while this one was suspended; clearing it without
    // the comparison would put that check out of reach of cancel().
    if (m_current == run) {
        m_current.reset();
    }
    // Failures of a stage are part of the result and never come here; this is for errors outside
    // them, such as a session whose cancel() throws.
    if (unexpected) {
        logger().warning(QStringLiteral("site check failed"), unexpected);
        unexpected.rethrow();
    }
    SiteDiagnosticConclusion conclusion = conclude(stages);
    logger().info(QStringLiteral("site check ended: %1 in %2 ms")
                      .arg(siteConclusionKindName(conclusion.kind))
                      .arg(durationMs));
    // Id128 writes the UUID as 32 hexadecimal digits without braces or hyphens.
    co_return SiteDiagnosticResult(QUuid::createUuid().toString(QUuid::Id128), target, startedAt, durationMs,
                                   std::move(stages), std::move(conclusion));
}

// Runs one stage and turns anything thrown by its operation into a failed stage, so the caller
// gets a value to store. The run is passed by value, which keeps it and its session alive while
// the coroutine is suspended.
QCoro::Task<SiteDiagnosticStage> SiteDiagnosticsEngine::checkStage(std::shared_ptr<Run> run,
                                                                   SiteDiagnosticStageKind kind,
                                                                   microseconds remaining) {
    const MonoTime started = m_clock.monotonicNow();
    SiteDiagnosticStage stage{.stage = kind};
    ErrorPtr failure;
    try {
        if (run->cancelled) {
            throw SiteDiagnosticFailure(SiteDiagnosticErrorKind::cancelled);
        }
        // With the budget used up, the stage ends as a timeout without starting its operation.
        if (remaining <= microseconds::zero()) {
            throw SiteDiagnosticFailure(SiteDiagnosticErrorKind::timeout);
        }
        // Rounded up, so a stage never gets less than what is left of the budget.
        const Duration limit = std::min(m_stageLimit, std::chrono::ceil<milliseconds>(remaining));
        const auto signal = run->signal.token();
        auto& session = *run->session;
        switch (kind) {
            case SiteDiagnosticStageKind::dns:
                stage.dnsAddressCount = co_await firstOf(run->session, session.resolve(), signal, limit, m_scheduler);
                break;
            case SiteDiagnosticStageKind::tcp:
                co_await firstOf(run->session, session.connect(), signal, limit, m_scheduler);
                break;
            case SiteDiagnosticStageKind::tls:
                co_await firstOf(run->session, session.secure(), signal, limit, m_scheduler);
                break;
            case SiteDiagnosticStageKind::http: {
                const auto observation =
                    co_await firstOf(run->session, session.requestRoot(), signal, limit, m_scheduler);
                stage.httpCode = observation.statusCode;
                stage.redirectHost = observation.redirectHost;
                break;
            }
        }
        // The operation may have succeeded just as the run was cancelled. Cancellation takes
        // precedence, so that the check is not reported as having gone on.
        if (run->cancelled) {
            throw SiteDiagnosticFailure(SiteDiagnosticErrorKind::cancelled);
        }
    } catch (...) {
        failure = ErrorPtr::current();
    }
    const qint64 durationMs = millisecondsSince(m_clock, started);
    if (!failure) {
        stage.durationMs = durationMs;
        // The exchange worked, yet a code such as 404 makes the stage an error and the code stays
        // in it for conclude(). Codes below 400, redirects included, leave the status as it was.
        if (stage.httpCode && *stage.httpCode >= 400) {
            stage.status = SiteDiagnosticStatus::error;
            stage.errorKind = SiteDiagnosticErrorKind::httpStatus;
        }
        co_return stage;
    }
    const auto errorKind = kindOfFailure(failure, kind);
    // Closes the sockets now; the later stages are skipped without running.
    run->session->cancel();
    // Built anew, so values that a stage had already filled in before the failure are not reported
    // with it.
    co_return SiteDiagnosticStage{
        .stage = kind, .status = siteStatusOf(errorKind), .durationMs = durationMs, .errorKind = errorKind};
}

void SiteDiagnosticsEngine::cancel() {
    // A copy of the pointer keeps the run alive to the end of this function, even if a resumed
    // check resets m_current.
    const auto run = m_current;
    if (!run || run->cancelled) {
        return;
    }
    // Set before anything is woken, so code that resumes at once already sees the flag, and a
    // nested cancel() returns early.
    run->cancelled = true;
    // The signal goes before the session. In the other order, the error an operation ends with
    // when its session is closed could settle the wait first, and the stage would be recorded as a
    // network failure and not as cancelled.
    run->signal.cancel();
    run->session->cancel();
}

void SiteDiagnosticsEngine::dispose() {
    // Set before cancel(), so that a check started from code woken by the cancellation is already
    // refused. The running check still delivers its result.
    m_disposed = true;
    cancel();
}

}  // namespace quil
