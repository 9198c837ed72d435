#include "app/core/platform/native_endpoint.h"

#include "app/core/async/main_thread.h"
#include "app/core/async/shared_future.h"
#include "app/core/platform/method_codec.h"

namespace quil {

BinaryHandler NativeEndpoint::AppHandlers::find(const QString& channel) {
    std::lock_guard lock(mutex);
    auto found = byChannel.find(channel);
    return found == byChannel.end() ? BinaryHandler{} : found->second;
}

void NativeEndpoint::setMessageHandler(const QString& channel, BinaryHandler handler) {
    std::lock_guard lock(m_appHandlers->mutex);
    if (handler) {
        m_appHandlers->byChannel[channel] = std::move(handler);
    } else {
        m_appHandlers->byChannel.erase(channel);
    }
}

bool NativeEndpoint::hasAppHandler(const QString& channel) const {
    return static_cast<bool>(m_appHandlers->find(channel));
}

bool NativeEndpoint::deliver(const QString& channel, ChannelBytes message, BinaryReply reply) {
    if (!hasAppHandler(channel)) {
        return false;
    }
    // The handler is looked up again on the event loop: the app may have removed it meanwhile.
    std::weak_ptr<AppHandlers> weak = m_appHandlers;
    postToMainThread(
        [weak, channel, message = std::move(message), reply = std::move(reply)]() mutable {
            auto handlers = weak.lock();
            BinaryHandler handler = handlers ? handlers->find(channel) : BinaryHandler{};
            if (handler) {
                handler(std::move(message), std::move(reply));
            } else if (reply) {
                reply(std::nullopt);
            }
        });
    return true;
}

QCoro::Task<nlohmann::ordered_json> NativeEndpoint::callApp(QString channel, QString method,
                                                            nlohmann::ordered_json arguments) {
    Completer<std::optional<ChannelBytes>> replied;
    const bool delivered =
        deliver(channel, MethodCodec::encodeCall(MethodCall{method, std::move(arguments)}),
                [replied](std::optional<ChannelBytes> reply) mutable {
                    replied.complete(std::move(reply));
                });
    if (!delivered) {
        replied.complete(std::nullopt);
    }
    co_return MethodCodec::decodeReply(co_await replied.future(), channel, method);
}

void NativeEndpoint::sendEvent(const QString& channel, const nlohmann::ordered_json& value) {
    deliver(channel, MethodCodec::encodeSuccess(value), {});
}

void NativeEndpoint::sendEventError(const QString& channel, const PlatformException& error) {
    deliver(channel, MethodCodec::encodeError(error), {});
}

void NativeEndpoint::endEvents(const QString& channel) {
    deliver(channel, MethodCodec::encodeEndOfStream(), {});
}

}  // namespace quil
