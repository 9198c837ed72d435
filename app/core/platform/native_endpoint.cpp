/*
 * Carries messages both ways between the app and a native side, and settles what happens to them
 * when the crossing closes. A call from the app is parked under a number, handed to `serve`, and
 * answered by whoever takes the parked reply first, the native side or `close`. Messages to the
 * app go through `deliver`, which posts them to the event loop and looks up the handler there.
 * Both tables have their own mutex, and replies and handlers are run with neither held.
 */
#include "app/core/platform/native_endpoint.h"

#include "app/core/async/main_thread.h"
#include "app/core/async/shared_future.h"
#include "app/core/platform/method_codec.h"

namespace quil {

namespace {

ChannelBytes closedAnswer() {
    return MethodCodec::encodeError(PlatformException(QString::fromLatin1(NativeEndpoint::kClosedCode),
                                                      QStringLiteral("The native side has shut down")));
}

}  // namespace

// Finding and erasing happen under one lock, so of two answers to the same number only the first
// gets the reply and the other gets an empty one.
BinaryReply NativeEndpoint::Waiting::take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto found = byId.find(id);
    if (found == byId.end()) {
        return {};
    }
    BinaryReply reply = std::move(found->second);
    byId.erase(found);
    return reply;
}

void NativeEndpoint::send(const QString& channel, ChannelBytes message, BinaryReply reply) {
    std::uint64_t id = 0;
    bool closed = false;
    {
        std::lock_guard lock(m_waiting->mutex);
        closed = m_waiting->closed;
        if (!closed) {
            // The reply is parked before `serve` runs, because `serve` may answer from inside the
            // call and that answer must find its entry.
            id = m_waiting->nextId++;
            m_waiting->byId.emplace(id, std::move(reply));
        }
    }
    // The reply was moved away only in the open case, so it is still usable here.
    if (closed) {
        // The native side is gone and will never answer.
        reply(closedAnswer());
        return;
    }
    serve(channel, std::move(message), [waiting = m_waiting, id](std::optional<ChannelBytes> answer) {
        // Only the first word counts: the closed error may have answered already.
        if (BinaryReply reply = waiting->take(id)) {
            reply(std::move(answer));
        }
    });
}

void NativeEndpoint::close() {
    std::map<std::uint64_t, BinaryReply> unanswered;
    {
        std::lock_guard lock(m_waiting->mutex);
        m_waiting->closed = true;
        // Swapping the table out under the lock leaves later answers nothing to take. The replies
        // then run unlocked, since one that sends again would lock this same mutex.
        unanswered.swap(m_waiting->byId);
    }
    for (auto& [id, reply] : unanswered) {
        reply(closedAnswer());
    }
}

// Returns a copy, so the handler can run after the lock is released and survives its own removal
// during the call.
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

bool NativeEndpoint::Waiting::isClosed() {
    std::lock_guard lock(mutex);
    return closed;
}

bool NativeEndpoint::isClosed() const {
    return m_waiting->isClosed();
}

bool NativeEndpoint::deliver(const QString& channel, ChannelBytes message, BinaryReply reply) {
    // On false the message is dropped and `reply` is never called, so a caller that waits for an
    // answer must settle it itself.
    if (isClosed() || !hasAppHandler(channel)) {
        return false;
    }
    // The handler is looked up again on the event loop: the app may have removed it meanwhile.
    std::weak_ptr<AppHandlers> weak = m_appHandlers;
    std::weak_ptr<Waiting> waiting = m_waiting;
    postToMainThread(
        [weak, waiting, channel, message = std::move(message), reply = std::move(reply)]() mutable {
            // If the endpoint has gone or closed since the message was posted, no handler is
            // chosen and the sender gets the "no handler" reply.
            auto handlers = weak.lock();
            auto calls = waiting.lock();
            const bool open = calls && !calls->isClosed();
            BinaryHandler handler = handlers && open ? handlers->find(channel) : BinaryHandler{};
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
    // Without this the await below would never end. The empty reply makes decodeReply throw
    // MissingHandlerException, also when the endpoint is closed.
    if (!delivered) {
        replied.complete(std::nullopt);
    }
    co_return MethodCodec::decodeReply(co_await replied.future(), channel, method);
}

void NativeEndpoint::sendEvent(const QString& channel, const nlohmann::ordered_json& value) {
    // An event value has the same one-element envelope as a success reply. The empty reply says
    // that no answer is wanted.
    deliver(channel, MethodCodec::encodeSuccess(value), {});
}

void NativeEndpoint::sendEventError(const QString& channel, const PlatformException& error) {
    deliver(channel, MethodCodec::encodeError(error), {});
}

void NativeEndpoint::endEvents(const QString& channel) {
    deliver(channel, MethodCodec::encodeEndOfStream(), {});
}

}  // namespace quil
