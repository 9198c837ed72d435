#pragma once

#include "app/core/platform/method_call.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <QString>

namespace quil::host {

// The native side of one method channel. Each channel the app calls has exactly one handler,
// added to NativeHost by the area that builds it.
class NativeChannelHandler {
public:
    virtual ~NativeChannelHandler() = default;

    virtual QString channel() const = 0;

    // Answers one call from the app, on the app's event loop. Throws PlatformException for an
    // error the app branches on, MissingHandlerException for a method this channel does not know.
    virtual QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) = 0;
};

}  // namespace quil::host
