/*
 * Defines the product events, a list of them for iteration, and the two conversions between an
 * event and its text name.
 */
#pragma once

#include <QString>

#include <array>
#include <optional>

namespace quil {

// The kinds of product event. The wire value of each is its name.
enum class AppEvent {
    appStart,
    appResume,
    appPause,
    operationStart,
    operationComplete,
    operationFailed,
    connectionState,
    cacheRecovered,
    foregroundProbeFailed,
    foregroundRestart,
    foregroundRecovered,
    nativeMenuFailed,
    frameworkError,
    platformError,
    homeError,
};

// Kept by hand in step with the enum: an enumerator left out here still converts to text, but
// appEventFromWireValue() does not recognise that text.
inline constexpr std::array kAllAppEvents = {
    AppEvent::appStart,         AppEvent::appResume,          AppEvent::appPause,
    AppEvent::operationStart,   AppEvent::operationComplete,  AppEvent::operationFailed,
    AppEvent::connectionState,  AppEvent::cacheRecovered,     AppEvent::foregroundProbeFailed,
    AppEvent::foregroundRestart, AppEvent::foregroundRecovered, AppEvent::nativeMenuFailed,
    AppEvent::frameworkError,   AppEvent::platformError,      AppEvent::homeError,
};

QString appEventWireValue(AppEvent event);
std::optional<AppEvent> appEventFromWireValue(const QString& text);

}  // namespace quil
