/*
 * Forwards the path monitor's changes to the app as events on this handler's channel, with
 * "listen" and "cancel" switching the subscription in m_listening on and off.
 */
#include "host/network_events_handler.h"

#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_endpoint.h"

namespace quil::host {

NetworkEventsHandler::NetworkEventsHandler(NativeEndpoint& endpoint, std::shared_ptr<NetworkPathMonitor> monitor,
                                           QString channel)
    : m_endpoint(endpoint), m_monitor(std::move(monitor)), m_channel(std::move(channel)) {}

QCoro::Task<nlohmann::ordered_json> NetworkEventsHandler::handle(MethodCall call) {
    if (call.method == QStringLiteral("listen")) {
        // A second "listen" replaces the first: the channel carries one subscription at a time.
        m_listening = m_monitor->changes().listen([this](const TransportNetwork& network) {
            // Two handlers may share one monitor, so the event goes out under this instance's own
            // channel name.
            m_endpoint.sendEvent(channel(), transportNetworkName(network).toStdString());
        });
        co_return nlohmann::ordered_json();
    }
    if (call.method == QStringLiteral("cancel")) {
        // Without an earlier "listen" this acts on the default-made subscription and the app still
        // gets null.
        m_listening.cancel();
        co_return nlohmann::ordered_json();
    }
    throw MissingHandlerException(call.method);
}

}  // namespace quil::host
