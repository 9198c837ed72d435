/*
 * Converts product events to their text names and back. The reverse lookup runs the forward
 * conversion over kAllAppEvents, so the switch is the one table of names and the two directions
 * cannot disagree.
 */
#include "app/core/events/app_event.h"

namespace quil {

QString appEventWireValue(AppEvent event) {
    // Without a default label, compilers can warn when a new enumerator has no case.
    switch (event) {
        case AppEvent::appStart: return QStringLiteral("appStart");
        case AppEvent::appResume: return QStringLiteral("appResume");
        case AppEvent::appPause: return QStringLiteral("appPause");
        case AppEvent::operationStart: return QStringLiteral("operationStart");
        case AppEvent::operationComplete: return QStringLiteral("operationComplete");
        case AppEvent::operationFailed: return QStringLiteral("operationFailed");
        case AppEvent::connectionState: return QStringLiteral("connectionState");
        case AppEvent::cacheRecovered: return QStringLiteral("cacheRecovered");
        case AppEvent::foregroundProbeFailed: return QStringLiteral("foregroundProbeFailed");
        case AppEvent::foregroundRestart: return QStringLiteral("foregroundRestart");
        case AppEvent::foregroundRecovered: return QStringLiteral("foregroundRecovered");
        case AppEvent::nativeMenuFailed: return QStringLiteral("nativeMenuFailed");
        case AppEvent::frameworkError: return QStringLiteral("frameworkError");
        case AppEvent::platformError: return QStringLiteral("platformError");
        case AppEvent::homeError: return QStringLiteral("homeError");
    }
    // Reached only for a value outside the enumerators.
    return QStringLiteral("appStart");
}

// The match is exact and case-sensitive: "appPause" gives AppEvent::appPause, while "AppPause"
// gives nullopt.
std::optional<AppEvent> appEventFromWireValue(const QString& text) {
    for (const AppEvent event : kAllAppEvents) {
        if (appEventWireValue(event) == text) {
            return event;
        }
    }
    return std::nullopt;
}

}  // namespace quil
