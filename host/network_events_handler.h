#pragma once

#include "app/core/async/stream.h"
#include "app/quil/data/mobile_transport_quality_source.h"
#include "host/native_channel_handler.h"
#include "host/network_path_monitor.h"

#include <memory>

namespace quil {
class NativeEndpoint;
}

namespace quil::host {

// The native side of a network event channel ("local.tarsen.quilvpn/transport-quality-network",
// and "local.tarsen.quilvpn/public-ip-network" over the same monitor): between the app's "listen"
// and "cancel", one event per settled change of the default path, carrying the new path's kind
// by name (the app only counts the events).
class NetworkEventsHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = MobileTransportQualitySource::kNetworkChannel;

    // `endpoint` carries the events and must outlive this handler.
    NetworkEventsHandler(NativeEndpoint& endpoint, std::shared_ptr<NetworkPathMonitor> monitor,
                         QString channel = QString::fromLatin1(kChannel));

    QString channel() const override { return m_channel; }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

private:
    NativeEndpoint& m_endpoint;
    std::shared_ptr<NetworkPathMonitor> m_monitor;
    QString m_channel;
    Subscription m_listening;
};

}  // namespace quil::host
