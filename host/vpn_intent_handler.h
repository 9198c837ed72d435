#pragma once

#include "host/native_channel_handler.h"

namespace quil::host {

// The native side of `local.nimbrel.app/method`. "get_vpn_intent" asks whether the previous run
// left a tunnel start behind that still needs a stop. Until the helper relay exists this host
// never starts a tunnel, so it truthfully answers false.
class VpnIntentHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = "local.nimbrel.app/method";

    QString channel() const override { return QString::fromLatin1(kChannel); }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;
};

}  // namespace quil::host
