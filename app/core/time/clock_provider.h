#pragma once

#include "app/core/container/provider.h"
#include "app/core/time/clock.h"

namespace quil {

// The clock that cells read time from; tests override it with their FakeClock (which the
// container also gets as its scheduler). The clock must outlive the container.
inline const Provider<Clock*> clockProvider{"clockProvider",
                                            [](CellRef) -> Clock* { return &SystemClock::instance(); }};

}  // namespace quil
