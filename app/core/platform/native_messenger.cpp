/*
 * Keeps an unowned, process-wide messenger pointer in an atomic, null until one is installed and
 * replaced by each later install.
 */
#include "app/core/platform/native_messenger.h"

#include <atomic>

namespace quil {

namespace {
std::atomic<BinaryMessenger*> g_messenger{nullptr};
}  // namespace

void installNativeMessenger(BinaryMessenger* messenger) {
    g_messenger.store(messenger);
}

BinaryMessenger* installedNativeMessenger() {
    return g_messenger.load();
}

}  // namespace quil
