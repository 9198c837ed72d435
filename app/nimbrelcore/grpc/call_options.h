#pragma once

#include "app/core/time/clock.h"

#include <optional>

namespace quil {

// Per-call options of a unary call on the core API. Without a deadline the call waits as long as
// the channel lives.
struct CallOptions {
    std::optional<Duration> deadline;

    static CallOptions withDeadline(Duration deadline) { return CallOptions{deadline}; }
};

}  // namespace quil
