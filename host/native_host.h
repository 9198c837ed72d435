#pragma once

#include "app/core/platform/native_endpoint.h"
#include "host/native_channel_handler.h"

#include <map>
#include <memory>

namespace quil::host {

// The quilvpn program's native side: a registry of one handler per channel. The app reaches it
// as its BinaryMessenger; a call on a channel without a handler, or of a method the handler does
// not know, comes back to the app as a missing handler. Calls and events towards the app go
// through NativeEndpoint. Handlers are added before the app starts calling.
class NativeHost final : public NativeEndpoint {
public:
    // Throws ArgumentError when the channel already has a handler: two would answer for one name.
    void addHandler(std::unique_ptr<NativeChannelHandler> handler);

protected:
    void serve(const QString& channel, ChannelBytes message, BinaryReply reply) override;

private:
    // Shared with calls still being answered, which may outlive a registry torn down at exit.
    std::map<QString, std::shared_ptr<NativeChannelHandler>> m_handlers;
};

}  // namespace quil::host
