#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quil {

using ChannelBytes = std::vector<std::uint8_t>;
// Called once with the encoded answer, or with nothing when no handler took the message.
// Never called when the other side never answers.
using BinaryReply = std::function<void(std::optional<ChannelBytes>)>;
using BinaryHandler = std::function<void(ChannelBytes message, BinaryReply reply)>;

// The crossing between the app and the host's native side. Every value passes it as encoded
// bytes (MethodCodec), so the app and the native side share no objects, exactly as when the
// native side runs in another language or process. The native side implements it: the quilvpn
// host in production, FakeNativeHost in tests.
class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;

    // App to native side. `reply` may run on any thread; the channels take it to the event loop.
    virtual void send(const QString& channel, ChannelBytes message, BinaryReply reply) = 0;

    // Native side to app: installs the app's handler of `channel` (incoming calls, or the events
    // of an event channel); an empty handler removes it.
    virtual void setMessageHandler(const QString& channel, BinaryHandler handler) = 0;
};

}  // namespace quil
