/*
 * Keeps one handler per channel name and passes each incoming call to it through CallResponder,
 * while a channel without an entry gets an empty reply at once.
 */
#include "host/native_host.h"

#include "app/core/platform/call_responder.h"

namespace quil::host {

void NativeHost::addHandler(std::unique_ptr<NativeChannelHandler> handler) {
    // Read before the move below, which leaves `handler` empty.
    const QString channel = handler->channel();
    if (m_handlers.contains(channel)) {
        throw ArgumentError(QStringLiteral("Channel %1 already has a native handler").arg(channel));
    }
    m_handlers.emplace(channel, std::move(handler));
}

void NativeHost::serve(const QString& channel, ChannelBytes message, BinaryReply reply) {
    auto found = m_handlers.find(channel);
    if (found == m_handlers.end()) {
        reply(std::nullopt);
        return;
    }
    std::shared_ptr<NativeChannelHandler> handler = found->second;
    CallResponder::respond(
        channel, std::move(message),
        [handler](MethodCall call) { return handler->handle(std::move(call)); }, std::move(reply));
}

}  // namespace quil::host
