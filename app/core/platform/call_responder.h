#pragma once

#include "app/core/platform/binary_messenger.h"
#include "app/core/platform/method_call.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace quil {

// Answers calls for whichever side holds the handler: the app's incoming-call handlers and the
// native side's channel handlers share it, so both sides answer in the same terms.
// A handler answers with a value, throws PlatformException for an error the caller may branch
// on, or MissingHandlerException for a method it does not know.
using MethodHandler = std::function<QCoro::Task<nlohmann::ordered_json>(MethodCall)>;

class CallResponder {
public:
    // Decodes `message`, runs `handler` on the event loop and replies once. Any other error of the
    // handler is logged and answered as a PlatformException with code "error", so the other side
    // is never left waiting by a fault on this one.
    static void respond(const QString& channel, ChannelBytes message, MethodHandler handler,
                        BinaryReply reply);
};

}  // namespace quil
