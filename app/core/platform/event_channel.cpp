#include "app/core/platform/event_channel.h"

#include "app/core/async/main_thread.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/method_codec.h"
#include "app/core/platform/native_endpoint.h"
#include "app/core/platform/platform_exception.h"

#include <memory>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

const Logger& logger() {
    return Logger::get(QStringLiteral("EventChannel"), LoggerGroup::infrastructure);
}

// One native subscription shared by the listeners of one broadcast stream. Lives as long as the
// stream value or a listening does.
class EventHub : public std::enable_shared_from_this<EventHub> {
public:
    EventHub(QString name, BinaryMessenger& messenger, Json arguments)
        : m_name(std::move(name)), m_messenger(messenger), m_arguments(std::move(arguments)) {}

    void start() {
        std::weak_ptr<EventHub> weak = weak_from_this();
        m_controller.setOnListen([weak]() {
            if (auto hub = weak.lock()) {
                hub->listenNatively();
            }
        });
        m_controller.setOnCancel([weak]() {
            if (auto hub = weak.lock()) {
                hub->cancelNatively();
            }
        });
    }

    Stream<Json> stream() const { return m_controller.stream(); }

private:
    void listenNatively() {
        ++m_generation;
        std::weak_ptr<EventHub> weak = weak_from_this();
        const auto generation = m_generation;
        m_messenger.setMessageHandler(
            m_name, [weak, generation](ChannelBytes message, BinaryReply reply) {
                // Events are taken to the event loop, whichever thread the native side sends from.
                postToMainThread([weak, generation, message = std::move(message)]() {
                    if (auto hub = weak.lock(); hub && hub->m_generation == generation) {
                        hub->deliver(message);
                    }
                });
                if (reply) {
                    reply(std::nullopt);
                }
            });
        sendControl(QStringLiteral("listen"), m_arguments);
    }

    void cancelNatively() {
        ++m_generation;
        m_messenger.setMessageHandler(m_name, {});
        sendControl(QStringLiteral("cancel"), m_arguments);
    }

    void deliver(const ChannelBytes& message) {
        ChannelEvent event;
        try {
            event = MethodCodec::decodeEvent(message);
        } catch (const FormatException& error) {
            m_controller.addError(ErrorPtr::make(error));
            return;
        }
        if (auto* value = std::get_if<Json>(&event)) {
            m_controller.add(*value);
        } else if (auto* error = std::get_if<PlatformException>(&event)) {
            m_controller.addError(ErrorPtr::make(*error));
        } else {
            ++m_generation;
            m_messenger.setMessageHandler(m_name, {});
            m_controller.close();
        }
    }

    // A refused "listen" reaches the listeners as an error; a refused "cancel" only the log, as
    // nobody listens any more, and not even that when the native side has closed.
    void sendControl(const QString& method, const Json& arguments) {
        std::weak_ptr<EventHub> weak = weak_from_this();
        const bool listening = method == QStringLiteral("listen");
        const auto generation = m_generation;
        m_messenger.send(
            m_name, MethodCodec::encodeCall(MethodCall{method, arguments}),
            [weak, generation, listening, name = m_name,
             method](std::optional<ChannelBytes> reply) {
                postToMainThread(
                    [weak, generation, listening, name, method, reply = std::move(reply)]() {
                        try {
                            MethodCodec::decodeReply(reply, name, method);
                        } catch (...) {
                            const ErrorPtr error = ErrorPtr::current();
                            auto hub = weak.lock();
                            const auto* refusal = error.as<PlatformException>();
                            if (listening && hub && hub->m_generation == generation) {
                                hub->m_controller.addError(error);
                            } else if (!listening && refusal != nullptr &&
                                       refusal->code() == QString::fromLatin1(NativeEndpoint::kClosedCode)) {
                                // A native side that has gone keeps no subscription to cancel.
                            } else {
                                logger().warning(
                                    QStringLiteral("%1 of %2 failed").arg(method, name), error);
                            }
                        }
                    });
            });
    }

    QString m_name;
    BinaryMessenger& m_messenger;
    Json m_arguments;
    StreamController<Json> m_controller;
    // Tells the events and answers of one native subscription apart from those of a later one.
    std::uint64_t m_generation = 0;
};

}  // namespace

EventChannel::EventChannel(QString name, BinaryMessenger& messenger)
    : m_name(std::move(name)), m_messenger(&messenger) {}

Stream<Json> EventChannel::receiveBroadcastStream(Json arguments) const {
    auto hub = std::make_shared<EventHub>(m_name, *m_messenger, std::move(arguments));
    hub->start();
    return Stream<Json>([hub](SinkPtr<Json> sink) -> Stream<Json>::Canceller {
        auto subscription = std::make_shared<Subscription>(hub->stream().listen(
            [sink](const Json& value) { sink->add(value); },
            [sink](const ErrorPtr& error) { sink->addError(error); }, [sink]() { sink->close(); }));
        // The canceller holds the hub, so the native subscription lives while anyone listens.
        return [subscription, hub]() { subscription->cancel(); };
    });
}

}  // namespace quil
