#pragma once

#include "app/core/async/stream.h"

#include <functional>

namespace quil {

// Requests from outside the app to bring its window to the front: a later start of the program by
// the same user, which hands its request to the running app and ends. The host hands them here and
// the window's controller carries them out. A request that comes before anybody answers (start-up
// has not made the window yet) is kept and carried out by the first answer, so a start during
// start-up is not lost. Event loop only.
class ShowRequests {
public:
    using Answer = std::function<void()>;

    // Installs the one answer until the subscription ends; a later one replaces it. A kept request
    // is answered at once.
    [[nodiscard]] static Subscription answerWith(Answer answer);
    static void request();
};

}  // namespace quil
