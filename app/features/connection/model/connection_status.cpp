/*
 * Translates the core's status into the app's connection status and prints the result in two
 * forms. The four core states map one to one, and a stopped core also brings the failure found by
 * getCoreAlert. The visitors have no catch-all branch, so a new state does not compile until it is
 * handled.
 */
#include "app/features/connection/model/connection_status.h"

#include "app/core/utils/overloaded.h"
#include "app/singbox/model/core_status.h"

namespace quil {

ConnectionStatus ConnectionStatus::fromCoreStatus(const CoreStatus& status) {
    // The stopped branch captures the whole status because getCoreAlert takes that and not the
    // alternative. A stop with alert requestVPNPermission and no message becomes Disconnected
    // holding MissingVpnPermission.
    return std::visit(Overloaded{
                          [&status](const CoreStopped&) { return disconnected(getCoreAlert(status)); },
                          [](const CoreStarting&) { return connecting(); },
                          [](const CoreStarted&) { return connected(); },
                          [](const CoreStopping&) { return disconnecting(); },
                      },
                      status.value());
}

const ConnectionFailure* ConnectionStatus::failure() const {
    const auto* disconnected = std::get_if<Disconnected>(&m_value);
    // The pointer leads into this object's own variant, so it must not be kept longer than the
    // status, nor taken from a temporary that is about to go.
    return disconnected && disconnected->connectionFailure ? &*disconnected->connectionFailure : nullptr;
}

QString ConnectionStatus::toString() const {
    return std::visit(Overloaded{
                          [](const Disconnected& s) {
                              return QStringLiteral("ConnectionStatus.disconnected(connectionFailure: ") +
                                     (s.connectionFailure ? s.connectionFailure->toString() : QStringLiteral("null")) +
                                     QLatin1Char(')');
                          },
                          [](const Connecting&) { return QStringLiteral("ConnectionStatus.connecting()"); },
                          [](const Connected&) { return QStringLiteral("ConnectionStatus.connected()"); },
                          [](const Disconnecting&) { return QStringLiteral("ConnectionStatus.disconnecting()"); },
                      },
                      m_value);
}

// A failed stop and a plain one are the same variant; the log text tells them apart by whether a
// failure is present.
QString ConnectionStatus::format() const {
    return std::visit(Overloaded{
                          [](const Disconnected& s) {
                              return s.connectionFailure
                                         ? QStringLiteral("CONNECTION FAILURE: ") + s.connectionFailure->toString()
                                         : QStringLiteral("DISCONNECTED");
                          },
                          [](const Connecting&) { return QStringLiteral("CONNECTING"); },
                          [](const Connected&) { return QStringLiteral("CONNECTED"); },
                          [](const Disconnecting&) { return QStringLiteral("DISCONNECTING"); },
                      },
                      m_value);
}

}  // namespace quil
