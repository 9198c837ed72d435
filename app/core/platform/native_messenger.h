#pragma once

#include "app/core/container/provider.h"
#include "app/core/platform/binary_messenger.h"

namespace quil {

// The crossing to the host's native side for this process. The host program installs it once,
// before start-up, and it must outlive the app's container.
void installNativeMessenger(BinaryMessenger* messenger);
BinaryMessenger* installedNativeMessenger();

// The installed messenger; reading it before the host installed one is a StateError.
inline const Provider<BinaryMessenger*> nativeMessengerProvider{
    "nativeMessengerProvider", [](CellRef) -> BinaryMessenger* {
        BinaryMessenger* messenger = installedNativeMessenger();
        if (messenger == nullptr) {
            throw StateError(QStringLiteral("No native side is installed"));
        }
        return messenger;
    }};

}  // namespace quil
