#pragma once

#include "host/native_channel_handler.h"

#include <memory>

namespace quil::host {

class HelperRelay;

// The native side of `local.nimbrel.app/method`. "get_vpn_intent" asks whether a tunnel start is
// left behind that still needs a stop: true exactly while this host's helper session has a
// running worker. Without a connection to the helper there is none, since the helper ends a
// session's worker when its connection ends.
class VpnIntentHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = "local.nimbrel.app/method";

    explicit VpnIntentHandler(std::shared_ptr<HelperRelay> relay) : m_relay(std::move(relay)) {}

    QString channel() const override { return QString::fromLatin1(kChannel); }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

private:
    std::shared_ptr<HelperRelay> m_relay;
};

}  // namespace quil::host
