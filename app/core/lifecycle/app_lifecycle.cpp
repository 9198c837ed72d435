/*
 * Names the lifecycle states and publishes real changes: update drops a repeated state, and stores
 * a new one before adding it to the stream, so state() already agrees when the event goes out.
 */
#include "app/core/lifecycle/app_lifecycle.h"

namespace quil {

QString appLifecycleStateName(AppLifecycleState state) {
    switch (state) {
        case AppLifecycleState::resumed:
            return QStringLiteral("resumed");
        case AppLifecycleState::inactive:
            return QStringLiteral("inactive");
        case AppLifecycleState::paused:
            return QStringLiteral("paused");
        case AppLifecycleState::hidden:
            return QStringLiteral("hidden");
    }
    return QStringLiteral("unknown");
}

void AppLifecycle::update(AppLifecycleState state) {
    if (state == m_state) {
        return;
    }
    m_state = state;
    m_changes.add(state);
}

}  // namespace quil
