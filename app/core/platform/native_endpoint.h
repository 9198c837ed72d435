#pragma once

#include "app/core/platform/binary_messenger.h"
#include "app/core/platform/platform_exception.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace quil {

// The native side's end of the crossing: holds the app's handlers, carries calls and events from
// the native side to the app, and keeps track of the app's calls until each has its answer. The
// native sides (the quilvpn host, FakeNativeHost) build on it and answer the app's calls in
// `serve`. Safe to use from any thread; the app always receives on its event loop.
class NativeEndpoint : public BinaryMessenger {
public:
    // The code of the error that answers every call once the crossing is closed.
    static constexpr const char* kClosedCode = "CHANNEL_CLOSED";

    // Hands the call to `serve`; once closed, answers it at once with the closed error.
    void send(const QString& channel, ChannelBytes message, BinaryReply reply) final;
    void setMessageHandler(const QString& channel, BinaryHandler handler) override;

    // Ends the crossing when the native side goes away: every call still waiting for its answer
    // is answered now with the closed error, so no wait of the app is left suspended; later calls
    // get the same answer at once, answers that come later are dropped, and nothing more reaches
    // the app's handlers.
    void close();
    bool isClosed() const;

    // Calls the app's handler of `channel`. Throws what the app answered: PlatformException,
    // MissingHandlerException when the app has no handler, FormatException for a broken reply.
    QCoro::Task<nlohmann::ordered_json> callApp(QString channel, QString method,
                                                nlohmann::ordered_json arguments = nullptr);

    // Events of an event channel the app listens to; dropped while nobody listens.
    void sendEvent(const QString& channel, const nlohmann::ordered_json& value);
    void sendEventError(const QString& channel, const PlatformException& error);
    void endEvents(const QString& channel);

    bool hasAppHandler(const QString& channel) const;

protected:
    // Answers one call of the app by calling `reply` once (or never, for a native side that
    // never answers); `reply` may be called from any thread, also inside this call.
    virtual void serve(const QString& channel, ChannelBytes message, BinaryReply reply) = 0;

private:
    // Hands `message` to the app's handler on the event loop; false when there is none.
    bool deliver(const QString& channel, ChannelBytes message, BinaryReply reply);

    // Shared with work posted to the event loop, which may run after this endpoint is gone.
    struct AppHandlers {
        std::mutex mutex;
        std::map<QString, BinaryHandler> byChannel;

        BinaryHandler find(const QString& channel);
    };
    std::shared_ptr<AppHandlers> m_appHandlers = std::make_shared<AppHandlers>();

    // The app's calls not yet answered, by number. Shared with the answers on their way, which
    // may come after this endpoint is gone.
    struct Waiting {
        std::mutex mutex;
        bool closed = false;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, BinaryReply> byId;

        BinaryReply take(std::uint64_t id);
        bool isClosed();
    };
    std::shared_ptr<Waiting> m_waiting = std::make_shared<Waiting>();
};

}  // namespace quil
