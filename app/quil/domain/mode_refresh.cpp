/*
 * Marks the refresh cancelled before firing its token, so a `wait` ended by the token throws
 * ModeRefreshCancelled.
 */
#include "app/quil/domain/mode_refresh.h"

namespace quil {

void ModeRefresh::check() const {
    if (isCancelled()) {
        throw ModeRefreshCancelled(QStringLiteral("subscription refresh cancelled"));
    }
}

void ModeRefresh::cancel() {
    if (m_cancelled.complete()) {
        m_source.cancel();
    }
}

}  // namespace quil
