#pragma once

#include "app/core/platform/method_channel.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <QString>

#include <memory>
#include <optional>

namespace quil {

class PersonalAccess;
class QuilController;

// Tells the host's native side the app's situation over "local.tarsen.quilvpn/mobility": whether
// the user holds access, whether the app is in the foreground, the tunnel state, the kind of
// mode, the transport and the local proxy port. Sends "sync" only when the situation (or the
// user) changed since the last call that went out; a call that fails is forgotten, so the next
// notification sends it again. The access gate owns one and calls it on every change. Never
// fails. The channel's messenger and scheduler must outlive every call.
class NativeMobility {
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/mobility";
    // A native side that keeps the app waiting longer than this is treated as failed.
    static constexpr Duration kCallLimit = std::chrono::seconds(10);

    explicit NativeMobility(MethodChannel channel);

    // Sends the situation unless the access record is still being read or cannot be read, or
    // the same user's same situation went out last. `controller` may be null.
    QCoro::Task<void> synchronize(const PersonalAccess& access, const QuilController* controller, bool foreground,
                                  int proxyPort);

    // {"authorized", "foreground", "vpn_state", "mode", "transport", "proxy_port"}, in this order.
    static nlohmann::ordered_json payload(const PersonalAccess& access, const QuilController* controller,
                                          bool foreground, int proxyPort);

private:
    static QCoro::Task<void> send(MethodChannel channel, std::shared_ptr<std::optional<QString>> lastKey,
                                  QString key, nlohmann::ordered_json payload);

    MethodChannel m_channel;
    // Shared with calls in flight, which may outlive this object.
    std::shared_ptr<std::optional<QString>> m_lastKey = std::make_shared<std::optional<QString>>();
};

}  // namespace quil
