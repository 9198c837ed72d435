#pragma once

#include "app/core/async/stream.h"

#include <qcoro/qcorotask.h>

#include <functional>

namespace quil {

// The platform's requests to end the app: a signal from a service manager or `kill`, the end of
// the desktop session. The host hands them here. While the window's wrapper answers them, the
// app ends only once its exit was prepared (the VPN disconnected first); with nobody answering
// (start-up has not reached the root view) it may end at once. Event loop only.
class ExitRequests {
public:
    // Gives true when the app may end now.
    using Answer = std::function<QCoro::Task<bool>()>;

    // Installs the one answer until the subscription ends; a later one replaces it.
    [[nodiscard]] static Subscription answerWith(Answer answer);
    // True when the app may end now. The answer's failure reaches the caller.
    static QCoro::Task<bool> request();
};

}  // namespace quil
