#pragma once

#include "app/core/platform/binary_messenger.h"

#include <qcoro/qcorotask.h>

namespace quil {

// The app's side of the host's native mode picker, on `local.tarsen.quilvpn/mode-picker`.
class NativeModePicker {
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/mode-picker";

    // Asks the host to close a mode picker it may be showing, and completes when it has answered.
    // A missing handler or an error of the host reaches the caller unchanged (the home ignores
    // them). The first form uses the messenger the host program installed; without one it fails
    // as a missing handler, since nobody can answer.
    static QCoro::Task<void> dismiss();
    static QCoro::Task<void> dismiss(BinaryMessenger& messenger);
};

}  // namespace quil
