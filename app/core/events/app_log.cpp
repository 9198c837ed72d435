/*
 * Turns events and errors into small JSON records and hands them to one receiver. record() and
 * reportHomeError() build a record from whitelisted codes, bounded numbers and source frames, then
 * pass it to dispatch(), which calls the receiver or buffers the record while none is attached.
 * errorDetails() first follows an error to its cause and derives codes from both. The receiver,
 * buffer and clock live in one State behind a mutex, which is not held while a receiver runs. Both
 * entry points swallow exceptions, because one that escaped a noexcept function would end the
 * process.
 */
#include "app/core/events/app_log.h"

#include "app/core/models/vpn_operation_failure.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/time/iso_time.h"

#include <QRegularExpression>

#include <deque>
#include <mutex>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 kMaxDurationMs = 3'600'000;
constexpr qint64 kMaxOsErrorCode = 1'000'000;
constexpr int kMaxCauseSteps = 8;
constexpr int kMaxFrames = 5;
constexpr qsizetype kMaxFrameLength = 160;

// The mutex guards the other three members. The clock is borrowed and must outlive its use here;
// null means the system clock.
struct State {
    std::mutex mutex;
    AppLog::Receiver receiver;
    std::deque<Json> buffer;
    const Clock* clock = nullptr;
};

State& state() {
    static State s;
    return s;
}

QSet<QString> setOf(std::initializer_list<const char*> items) {
    QSet<QString> out;
    for (const char* item : items) {
        out.insert(QString::fromUtf8(item));
    }
    return out;
}

// Takes the mutex itself and releases it on return, so it must not be called with the lock held:
// std::mutex is not recursive.
WallTime now() {
    std::lock_guard lock(state().mutex);
    return state().clock ? state().clock->now() : std::chrono::system_clock::now();
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Follows wrappers (stage failures, unexpected failure values, failures that carry an option
// failure) to the error that really happened, at most eight steps deep.
ErrorPtr findCause(const ErrorPtr& error) {
    ErrorPtr cause = error;
    for (int step = 0; step < kMaxCauseSteps && cause; ++step) {
        ErrorPtr inner = cause->wrapped();
        // An error that gives itself as its own wrapped error ends the walk here; a longer cycle
        // is ended by the step limit. A null error skips the loop and comes back as null.
        if (!inner || inner == cause) {
            break;
        }
        cause = inner;
    }
    return cause;
}

QString kindOf(const ErrorPtr& error) {
    return error ? QString::fromUtf8(error->kindName()) : QString();
}

// Captures the part after "quil/": "/src/quil/app/core/a.cpp:12:5" yields "app/core/a.cpp:12:5".
// Folders above the source root, which may contain a user name, stay out of the record.
const QRegularExpression& framePattern() {
    static const QRegularExpression pattern(
        QStringLiteral("quil/([A-Za-z0-9_/.\\-]+\\.(?:cpp|h):[0-9]+(?::[0-9]+)?)"));
    return pattern;
}

Json framesOf(const StackTrace& stack) {
    Json frames = Json::array();
    auto matches = framePattern().globalMatch(stack.toString());
    int taken = 0;
    while (matches.hasNext() && taken < kMaxFrames) {
        const QString frame = matches.next().captured(1);
        // Counts over-long frames too, so at most five matches are examined even when some are
        // left out.
        ++taken;
        if (frame.size() <= kMaxFrameLength) {
            frames.push_back(utf8(frame));
        }
    }
    return frames;
}

// Calls a copy of the receiver after the lock is released. A receiver that itself records an event
// or detaches would otherwise lock the same mutex twice and deadlock.
void dispatch(Json record) {
    AppLog::Receiver receiver;
    {
        std::lock_guard lock(state().mutex);
        if (!state().receiver) {
            // When the buffer is full, the oldest record makes room: after 31 early events, events
            // 2 to 31 remain.
            if (state().buffer.size() >= AppLog::kEarlyBufferSize) {
                state().buffer.pop_front();
            }
            state().buffer.push_back(std::move(record));
            return;
        }
        receiver = state().receiver;
    }
    try {
        receiver(record);
    } catch (...) {
        // The receiver's failure must never reach the code that recorded the event.
    }
}

}  // namespace

const QSet<QString>& AppLog::modeCodes() {
    static const auto set = setOf({"smart", "dynamic", "frankfurt", "direct", "unknown"});
    return set;
}
const QSet<QString>& AppLog::stateCodes() {
    static const auto set = setOf({"disconnected", "connecting", "connected", "disconnecting", "failed"});
    return set;
}
const QSet<QString>& AppLog::actionCodes() {
    static const auto set = setOf({"initialize", "refresh", "select", "toggle", "disconnect", "settings"});
    return set;
}
const QSet<QString>& AppLog::qualityCodes() {
    static const auto set = setOf({"success", "failure", "dropped", "manual"});
    return set;
}
// Holds the same names as the keys of the table in errorKind(); a kind missing here is recorded as
// "unknown".
const QSet<QString>& AppLog::causeTypes() {
    static const auto set = setOf({"TimeoutException", "SocketException", "HandshakeException", "FileSystemException",
                                   "FormatException", "SubscriptionException", "PlatformException", "StateError",
                                   "FrameworkError", "AssertionError", "GrpcError"});
    return set;
}
const QSet<QString>& AppLog::platformCodes() {
    static const auto set = setOf({"INVALID_ARGS", "SETUP", "SETUP_CONNECTION", "STOP_CONNECTION", "RESET_CONNECTION",
                                   "VPN_BUSY", "VPN_OPERATION", "VPN_OPERATION_BUSY", "VPN_OPERATION_PREPARE",
                                   "VPN_OPERATION_FINISH", "VPN_CONNECTION_UNCONFIRMED", "VPN_OPERATION_TOKEN",
                                   "unavailable"});
    return set;
}
// Must contain every value errorKind() can return, since reportEventSnapshot() leaves out an
// error_kind that is not listed.
const QSet<QString>& AppLog::errorKinds() {
    static const auto set = setOf({"timeout", "network", "tls", "storage", "format", "subscription", "platform", "state",
                                   "framework", "assertion", "unexpected"});
    return set;
}
// Must contain every code reportHomeError() can produce: reportEventSnapshot() rejects a whole
// homeError record whose code is not listed.
const QSet<QString>& AppLog::homeErrorCodes() {
    static const auto set = setOf({"connectionFailure", "vpnRoutesPartial", "vpnRoutesUnavailable", "vpnRoutesStale",
                                   "vpnRoutesLastOutage", "vpnRoutesUnconfirmed", "appUpdateFailure",
                                   "desktopUpdateFailure", "iosUpdateFailure", "vpnRoutesRetryFailure",
                                   "otherHomeFailure"});
    return set;
}

bool AppLog::isReducedFrame(const QString& text) {
    // \z is the very end of the text, whereas $ would also accept a trailing line break. A leading
    // slash and ".." pass this pattern; reportEventSnapshot() checks for those itself.
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9_/.\\-]+\\.(?:cpp|h):[0-9]+(?::[0-9]+)?\\z"));
    return pattern.match(text).hasMatch();
}

QSet<QString> AppLog::failureStages() {
    QSet<QString> stages;
    for (const auto stage : kAllVpnOperationStages) {
        stages.insert(vpnOperationStageName(stage));
    }
    return stages;
}

// Classifies the innermost cause, not the wrapper: a wrapped SocketException gives "network". A
// null error or an unlisted kind gives "unexpected".
QString AppLog::errorKind(const ErrorPtr& error) {
    static const QHash<QString, QString> kinds = {
        {QStringLiteral("TimeoutException"), QStringLiteral("timeout")},
        {QStringLiteral("GrpcError"), QStringLiteral("network")},
        {QStringLiteral("SocketException"), QStringLiteral("network")},
        {QStringLiteral("HandshakeException"), QStringLiteral("tls")},
        {QStringLiteral("FileSystemException"), QStringLiteral("storage")},
        {QStringLiteral("FormatException"), QStringLiteral("format")},
        {QStringLiteral("SubscriptionException"), QStringLiteral("subscription")},
        {QStringLiteral("PlatformException"), QStringLiteral("platform")},
        {QStringLiteral("StateError"), QStringLiteral("state")},
        {QStringLiteral("FrameworkError"), QStringLiteral("framework")},
        {QStringLiteral("AssertionError"), QStringLiteral("assertion")},
    };
    return kinds.value(kindOf(findCause(error)), QStringLiteral("unexpected"));
}

// Returns domain and code together or an empty object, so a code never appears without the domain
// that gives it meaning. The key names are parameters because reportEventSnapshot() runs the same
// check on an already flattened record.
AppLog::Record AppLog::nativeErrorDetails(const nlohmann::ordered_json& details, const char* codeKey,
                                          const char* domainKey) {
    static const auto domains = setOf({"QuilVPN", "VPN", "NEVPNErrorDomain", "NEVPNConnectionErrorDomain",
                                       "NEConfigurationErrorDomain", "NEProviderErrorDomain", "NSPOSIXErrorDomain",
                                       "NSCocoaErrorDomain", "NSURLErrorDomain", "NSOSStatusErrorDomain",
                                       "NSMachErrorDomain", "kCFErrorDomainCFNetwork"});
    Json out = Json::object();
    if (!details.is_object() || !details.contains(domainKey) || !details.contains(codeKey)) {
        return out;
    }
    const auto& domain = details[domainKey];
    const auto& code = details[codeKey];
    if (!domain.is_string() || !domains.contains(QString::fromStdString(domain.get<std::string>())) ||
        !code.is_number_integer()) {
        return out;
    }
    const auto value = code.get<std::int64_t>();
    if (value < -kMaxOsErrorCode || value > kMaxOsErrorCode) {
        return out;
    }
    out["native_error_domain"] = domain;
    out["native_error_code"] = value;
    return out;
}

AppLog::Record AppLog::errorDetails(const ErrorPtr& error) {
    Json out = Json::object();
    const ErrorPtr cause = findCause(error);
    out["error_kind"] = utf8(errorKind(error));
    const QString causeKind = kindOf(cause);
    out["cause_type"] = causeTypes().contains(causeKind) ? utf8(causeKind) : std::string("unknown");
    // Read from the outer error, because findCause() may already have stepped past the failure
    // that knows its stage.
    if (const auto* failure = error.as<VpnOperationFailure>()) {
        out["failure_stage"] = utf8(vpnOperationStageName(failure->stage()));
    }
    if (!cause) {
        return out;
    }
    if (cause.as<FileSystemException>() || cause.as<SocketException>()) {
        if (const auto code = cause->osErrorNumber(); code && *code >= -kMaxOsErrorCode && *code <= kMaxOsErrorCode) {
            out["os_error_code"] = *code;
        }
    }
    // gRPC defines status codes 0 to 16.
    if (const auto rpc = cause->rpcStatus(); rpc && causeKind == QStringLiteral("GrpcError") && *rpc >= 0 && *rpc <= 16) {
        out["rpc_code"] = *rpc;
    }
    if (const auto* platform = cause.as<PlatformException>()) {
        if (platformCodes().contains(platform->code())) {
            out["platform_code"] = utf8(platform->code());
        } else {
            // A code outside the whitelist counts only if it is a number in text form: "-1005"
            // becomes os_error_code -1005, while other text, or a number beyond a million either
            // way, adds nothing.
            bool ok = false;
            const qlonglong code = platform->code().toLongLong(&ok);
            if (ok && code >= -kMaxOsErrorCode && code <= kMaxOsErrorCode) {
                out["os_error_code"] = code;
            }
        }
        // Held in a variable because items() refers to the object; a temporary would be gone
        // before the loop body runs.
        const Json native = nativeErrorDetails(platform->details());
        for (const auto& [key, value] : native.items()) {
            out[key] = value;
        }
    }
    return out;
}

void AppLog::record(AppEvent event, const Values& values) noexcept {
    try {
        Json record = Json::object();
        record["event"] = utf8(appEventWireValue(event));
        record["at"] = utf8(formatIsoUtc(now()));
        const auto add = [&](const char* key, const std::optional<QString>& value, const QSet<QString>& allowed) {
            // A value off the list leaves its key out; the event itself is still recorded.
            if (value && allowed.contains(*value)) {
                record[key] = utf8(*value);
            }
        };
        // Other events drop quality even when the caller sets it; reportEventSnapshot() applies
        // the same rule.
        if (event == AppEvent::connectionState) {
            add("quality", values.quality, qualityCodes());
        }
        add("mode", values.mode, modeCodes());
        add("state", values.state, stateCodes());
        add("action", values.action, actionCodes());
        if (values.durationMs) {
            // Clamped, not rejected: -5 becomes 0 and 5,000,000 becomes 3,600,000, which is one
            // hour.
            record["duration_ms"] = std::clamp<qint64>(*values.durationMs, 0, kMaxDurationMs);
        }
        if (values.error) {
            const Json details = errorDetails(values.error);
            for (const auto& [key, value] : details.items()) {
                record[key] = value;
            }
        }
        if (values.stack) {
            record["frames"] = framesOf(*values.stack);
        }
        dispatch(std::move(record));
    } catch (...) {
        // A product event is never worth a failure of the code that records it.
    }
}

void AppLog::reportHomeError(const HomeErrorEntry& entry) noexcept {
    try {
        QString title = entry.title;
        // Titles may use the non-breaking hyphen U+2011; the table below is written with a plain
        // one, so the lookup would miss without this.
        title.replace(QChar(0x2011), QLatin1Char('-'));
        QString code = QStringLiteral("otherHomeFailure");
        if (entry.source == QStringLiteral("connection")) {
            code = QStringLiteral("connectionFailure");
        } else if (entry.source == QStringLiteral("vpn-routes")) {
            static const QHash<QString, QString> titles = {
                {QStringLiteral("Часть VPN-маршрутов недоступна"), QStringLiteral("vpnRoutesPartial")},
                {QStringLiteral("VPN-маршруты сейчас недоступны"), QStringLiteral("vpnRoutesUnavailable")},
                {QStringLiteral("Данные о VPN-маршрутах устарели"), QStringLiteral("vpnRoutesStale")},
                {QStringLiteral("Последняя проверка выявила сбой VPN-маршрутов"), QStringLiteral("vpnRoutesLastOutage")},
            };
            // The title only picks a code and is never recorded; one that is not in the table
            // counts as unconfirmed.
            code = titles.value(title, QStringLiteral("vpnRoutesUnconfirmed"));
        } else if (entry.source == QStringLiteral("app-update")) {
            code = QStringLiteral("appUpdateFailure");
        } else if (entry.source == QStringLiteral("desktop-update")) {
            code = QStringLiteral("desktopUpdateFailure");
        } else if (entry.source == QStringLiteral("ios-update")) {
            code = QStringLiteral("iosUpdateFailure");
        } else if (entry.source == QStringLiteral("routes-retry")) {
            code = QStringLiteral("vpnRoutesRetryFailure");
        }
        Json record = Json::object();
        record["event"] = "homeError";
        const auto at = entry.at.isValid() ? entry.at : QDateTime::currentDateTime();
        record["at"] = utf8(formatIsoUtc(WallTime(std::chrono::milliseconds(at.toMSecsSinceEpoch()))));
        record["home_error_code"] = utf8(code);
        dispatch(std::move(record));
    } catch (...) {
    }
}

void AppLog::attach(Receiver receiver) {
    std::deque<Json> buffered;
    {
        // Setting the receiver and taking the buffer under one lock leaves no gap: a record from
        // another thread is either in this batch or goes straight to the receiver.
        std::lock_guard lock(state().mutex);
        state().receiver = receiver;
        buffered.swap(state().buffer);
    }
    for (const auto& record : buffered) {
        // Guarded one by one, so a failure on one record does not stop the replay of the rest.
        try {
            receiver(record);
        } catch (...) {
        }
    }
}

// A dispatch() that has already copied the receiver may still call it after this returns.
void AppLog::detach() {
    std::lock_guard lock(state().mutex);
    state().receiver = nullptr;
}

void AppLog::setClockForTests(const Clock* clock) {
    std::lock_guard lock(state().mutex);
    state().clock = clock;
}

std::size_t AppLog::bufferedCountForTests() {
    std::lock_guard lock(state().mutex);
    return state().buffer.size();
}

void AppLog::resetForTests() {
    std::lock_guard lock(state().mutex);
    state().receiver = nullptr;
    state().buffer.clear();
    state().clock = nullptr;
}

}  // namespace quil
