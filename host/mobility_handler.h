#pragma once

#include "app/quil/data/native_mobility.h"
#include "host/native_channel_handler.h"

#include <optional>

namespace quil::host {

// The native side of "local.tarsen.quilvpn/mobility". On Linux nothing acts on the app's
// situation yet: no service here needs it, so this handler only checks each "sync" payload,
// keeps the latest one and logs each change at debug level.
class MobilityHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = NativeMobility::kChannel;
    // Transport ids are short names ("vless-ws", "hysteria2"); anything longer is not one.
    static constexpr qsizetype kMostTransportLength = 64;

    QString channel() const override { return QString::fromLatin1(kChannel); }
    // "sync" answers null, or the PlatformException "INVALID_ARGS" for a payload that is not
    // exactly {"authorized": bool, "foreground": bool, "vpn_state": a tunnel state name or
    // "unknown", "mode": a mode code, "transport": a short text, "proxy_port": 0..65535}.
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

    // The last payload taken, none before the first.
    const std::optional<nlohmann::ordered_json>& latest() const { return m_latest; }

private:
    std::optional<nlohmann::ordered_json> m_latest;
};

}  // namespace quil::host
