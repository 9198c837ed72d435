/*
 * Takes an encoded call through decoding, the handler and encoding to a reply. `respond` moves the
 * work to the main thread, where the coroutine `answer` turns each outcome into bytes, or into an
 * empty reply when the method is unknown.
 */
#include "app/core/platform/call_responder.h"

#include "app/core/async/main_thread.h"
#include "app/core/async/spawn.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/method_codec.h"
#include "app/core/platform/missing_handler_exception.h"

#include <optional>

namespace quil {

namespace {

const Logger& logger() {
    return Logger::get(QStringLiteral("CallResponder"), LoggerGroup::infrastructure);
}

// Parameters are taken by value because the coroutine may suspend and outlive its caller's
// variables.
QCoro::Task<void> answer(QString channel, ChannelBytes message, MethodHandler handler,
                         BinaryReply reply) {
    std::optional<ChannelBytes> encoded;
    // Declared outside the try so the log can name the method; it stays empty if decoding fails.
    QString method;
    try {
        MethodCall call = MethodCodec::decodeCall(message);
        method = call.method;
        // Encoding happens inside the try too, so a result that cannot be encoded is answered as
        // an error.
        encoded = MethodCodec::encodeSuccess(co_await handler(std::move(call)));
    } catch (const PlatformException& error) {
        encoded = MethodCodec::encodeError(error);
    } catch (const MissingHandlerException&) {
        encoded = std::nullopt;
    } catch (...) {
        const ErrorPtr error = ErrorPtr::current();
        logger().warning(QStringLiteral("Handler of %1 on %2 failed").arg(method, channel), error,
                         error->trace());
        encoded =
            MethodCodec::encodeError(PlatformException(QStringLiteral("error"), error->message()));
    }
    // Kept outside the try: an exception from `reply` must not lead to a second reply.
    reply(std::move(encoded));
}

}  // namespace

void CallResponder::respond(const QString& channel, ChannelBytes message, MethodHandler handler,
                            BinaryReply reply) {
    // Handlers never run inside the sender's call: the sender may still be setting up its wait.
    postToMainThread([channel, message = std::move(message), handler = std::move(handler),
                      reply = std::move(reply)]() mutable {
        // The captures are moved out here, so this callback is good for one run.
        spawn(answer(channel, std::move(message), std::move(handler), std::move(reply)));
    });
}

}  // namespace quil
