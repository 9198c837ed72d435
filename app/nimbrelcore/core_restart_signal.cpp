/*
 * Keeps a counter starting at 0: the first restart stores 1, returns 0.
 */
#include "app/nimbrelcore/core_restart_signal.h"

namespace quil {

int CoreRestartSignal::build(CellRef) {
    return 0;
}

int CoreRestartSignal::restart() {
    const int previous = state();
    setState(previous + 1);
    return previous;
}

}  // namespace quil
