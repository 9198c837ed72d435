#pragma once

#include "app/core/platform/binary_messenger.h"
#include "app/core/platform/platform_exception.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <QString>

#include <map>
#include <memory>
#include <mutex>

namespace quil {

// The native side's end of the crossing: holds the app's handlers and carries calls and events
// from the native side to the app. The native sides (the quilvpn host, FakeNativeHost) build on
// it and answer the app's calls in `send`. Safe to use from any thread; the app always receives
// on its event loop.
class NativeEndpoint : public BinaryMessenger {
public:
    void setMessageHandler(const QString& channel, BinaryHandler handler) override;

    // Calls the app's handler of `channel`. Throws what the app answered: PlatformException,
    // MissingHandlerException when the app has no handler, FormatException for a broken reply.
    QCoro::Task<nlohmann::ordered_json> callApp(QString channel, QString method,
                                                nlohmann::ordered_json arguments = nullptr);

    // Events of an event channel the app listens to; dropped while nobody listens.
    void sendEvent(const QString& channel, const nlohmann::ordered_json& value);
    void sendEventError(const QString& channel, const PlatformException& error);
    void endEvents(const QString& channel);

    bool hasAppHandler(const QString& channel) const;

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
};

}  // namespace quil
