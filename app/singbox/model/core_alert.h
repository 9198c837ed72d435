/*
 * Lists the reasons for a core stop and gives them their texts through an EnumInfo specialisation,
 * which is what lets generic helpers such as enumText and enumByName accept CoreAlert.
 */
#pragma once

#include "app/singbox/model/option_enum.h"

#include <array>

namespace quil {

// Why a core stopped. Never stored or compared by position.
enum class CoreAlert {
    emptyConfiguration,
    requestNotificationPermission,
    requestVPNPermission,
    startCommandServer,
    createService,
    startService,
    alreadyStarted,
    startFailed,
};

// Only the names matter ("CoreAlert.startService"); the wire column repeats them.
template <>
struct EnumInfo<CoreAlert> {
    static constexpr std::string_view typeName = "CoreAlert";
    // Keep one row per enumerator and the array size in step with both. entryOf falls back to the
    // first row for a value it cannot find, so a forgotten one would print as
    // "CoreAlert.emptyConfiguration".
    static constexpr std::array<EnumEntry<CoreAlert>, 8> entries{{
        {CoreAlert::emptyConfiguration, "emptyConfiguration", "emptyConfiguration"},
        {CoreAlert::requestNotificationPermission, "requestNotificationPermission",
         "requestNotificationPermission"},
        {CoreAlert::requestVPNPermission, "requestVPNPermission", "requestVPNPermission"},
        {CoreAlert::startCommandServer, "startCommandServer", "startCommandServer"},
        {CoreAlert::createService, "createService", "createService"},
        {CoreAlert::startService, "startService", "startService"},
        {CoreAlert::alreadyStarted, "alreadyStarted", "alreadyStarted"},
        {CoreAlert::startFailed, "startFailed", "startFailed"},
    }};
};

}  // namespace quil
