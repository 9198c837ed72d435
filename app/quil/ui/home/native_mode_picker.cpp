/*
 * Sends the dismiss call over the picker's method channel, through a given messenger or the
 * installed one.
 */
#include "app/quil/ui/home/native_mode_picker.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_messenger.h"

namespace quil {

QCoro::Task<void> NativeModePicker::dismiss() {
    BinaryMessenger* messenger = installedNativeMessenger();
    if (messenger == nullptr) {
        // Thrown inside a coroutine, so the caller meets it on awaiting the task, not on the call.
        throw MissingHandlerException(QStringLiteral("dismiss"));
    }
    co_await dismiss(*messenger);
}

QCoro::Task<void> NativeModePicker::dismiss(BinaryMessenger& messenger) {
    const MethodChannel channel(QString::fromLatin1(kChannel), messenger);
    co_await channel.invoke(QStringLiteral("dismiss"));
}

}  // namespace quil
