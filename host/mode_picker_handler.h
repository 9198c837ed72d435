#pragma once

#include "host/native_channel_handler.h"

namespace quil::host {

// The native side of `local.tarsen.quilvpn/mode-picker`. This host has no native mode picker:
// the app's own server lists are the only pickers on Linux, so there is never one to close, and
// "dismiss" is answered at once with nothing.
class ModePickerHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/mode-picker";

    QString channel() const override { return QString::fromLatin1(kChannel); }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;
};

}  // namespace quil::host
