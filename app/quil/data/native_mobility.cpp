/*
 * Sends the app's situation to the native side and holds back repeats. `synchronize` builds the
 * JSON, puts the user's id in front to form a key and compares that with the last key that went
 * out. A different key is stored and passed with the JSON to `send`, which clears it again when
 * the call fails. The key sits behind a shared pointer because `send` works on copies alone and
 * may finish after the object is gone.
 */
#include "app/quil/data/native_mobility.h"

#include "app/core/error/app_error.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/native_endpoint.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/quil_controller.h"

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("NativeMobility"), LoggerGroup::infrastructure);
    return instance;
}

constexpr int kMostPort = 65535;

}  // namespace

NativeMobility::NativeMobility(MethodChannel channel) : m_channel(std::move(channel)) {}

Json NativeMobility::payload(const PersonalAccess& access, const QuilController* controller, bool foreground,
                             int proxyPort) {
    const QString unknown = QStringLiteral("unknown");
    const std::optional<QString> transport = controller ? controller->currentTransportId() : std::nullopt;
    // Keys keep their order, so equal situations give equal text, which the comparison in
    // `synchronize` rests on. A port outside 1 to 65535 goes out as 0: 2080 stays 2080, while
    // 70000 and -1 become 0.
    return Json{
        {"authorized", access.holdsSession()},
        {"foreground", foreground},
        {"vpn_state", (controller ? tunnelStateName(controller->state()) : unknown).toStdString()},
        {"mode", (controller ? controller->logMode() : unknown).toStdString()},
        {"transport", transport.value_or(unknown).toStdString()},
        {"proxy_port", proxyPort >= 1 && proxyPort <= kMostPort ? proxyPort : 0},
    };
}

QCoro::Task<void> NativeMobility::synchronize(const PersonalAccess& access, const QuilController* controller,
                                              bool foreground, int proxyPort) {
    // Everything is read before the first suspension: the caller's objects may change after it.
    if (!access.loaded() || access.storageFailed()) {
        co_return;
    }
    Json situation = payload(access, controller, foreground, proxyPort);
    // The payload does not name the user, so the key does; another user in the same situation is
    // still announced.
    const QString userId = access.session() ? access.session()->userId() : QStringLiteral("null");
    QString key = userId + QLatin1Char(':') + QString::fromStdString(situation.dump());
    if (*m_lastKey == key) {
        co_return;
    }
    *m_lastKey = key;
    const MethodChannel channel = m_channel;
    const auto lastKey = m_lastKey;
    co_await send(channel, lastKey, std::move(key), std::move(situation));
}

QCoro::Task<void> NativeMobility::send(MethodChannel channel, std::shared_ptr<std::optional<QString>> lastKey,
                                       QString key, Json payload) {
    bool failed = false;
    try {
        co_await channel.invoke(QStringLiteral("sync"), std::move(payload), kCallLimit);
    } catch (...) {
        const ErrorPtr error = ErrorPtr::current();
        // A quit closes the native side under a sync on its way; nothing is left to tell.
        if (error->platformCode() != QString::fromLatin1(NativeEndpoint::kClosedCode)) {
            logger().info(QStringLiteral("the native side did not take the situation: %1")
                              .arg(QString::fromUtf8(error->kindName())));
        }
        failed = true;
    }
    // Only while no newer situation went out since: that one stands on its own.
    if (failed && *lastKey == key) {
        // If A fails after B went out, the key holds B and stays; if A was the last, the next A is
        // sent again.
        lastKey->reset();
    }
}

}  // namespace quil
