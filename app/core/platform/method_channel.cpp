/*
 * Turns a messenger that carries only bytes into awaitable method calls and a call handler for one
 * channel name. An outgoing call is encoded and sent, its reply bytes reach the waiting coroutine
 * through a completer, and the codec then makes them a value or an exception. Incoming messages go
 * to CallResponder with the channel name and the handler.
 */
#include "app/core/platform/method_channel.h"

#include "app/core/async/main_thread.h"
#include "app/core/async/timing.h"
#include "app/core/platform/method_codec.h"

namespace quil {

MethodChannel::MethodChannel(QString name, BinaryMessenger& messenger, Scheduler& scheduler)
    : m_name(std::move(name)), m_messenger(&messenger), m_scheduler(&scheduler) {}

QCoro::Task<nlohmann::ordered_json> MethodChannel::invoke(QString method,
                                                          nlohmann::ordered_json arguments,
                                                          std::optional<Duration> timeout) const {
    Completer<std::optional<ChannelBytes>> replied;
    // The reply may come from the native side's own thread or from inside `send`; taking it to
    // the event loop first keeps the caller's code on one thread and out of `send`.
    m_messenger->send(m_name, MethodCodec::encodeCall(MethodCall{method, std::move(arguments)}),
                      [replied](std::optional<ChannelBytes> reply) mutable {
                          postToMainThread([replied, reply = std::move(reply)]() mutable {
                              replied.complete(std::move(reply));
                          });
                      });
    // The name is copied into the coroutine because nothing after the suspension may read `this`:
    // the channel can be a temporary that is gone when the reply comes.
    const QString name = m_name;
    std::optional<ChannelBytes> reply;
    if (timeout) {
        reply = co_await withTimeout(replied.future(), *timeout, *m_scheduler,
                                     name + QLatin1Char(' ') + method);
    } else {
        reply = co_await replied.future();
    }
    co_return MethodCodec::decodeReply(reply, name, method);
}

void MethodChannel::setHandler(MethodHandler handler) const {
    // An empty handler wrapped in the lambda below would count as a present one, so removal passes
    // an explicit empty value.
    if (!handler) {
        m_messenger->setMessageHandler(m_name, {});
        return;
    }
    m_messenger->setMessageHandler(m_name, [name = m_name, handler = std::move(handler)](
                                               ChannelBytes message, BinaryReply reply) {
        CallResponder::respond(name, std::move(message), handler, std::move(reply));
    });
}

}  // namespace quil
