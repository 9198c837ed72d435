/*
 * Reads the stored debug switch, passing true as its default in the dev environment and false in
 * every other one.
 */
#include "app/core/preferences/debug_mode_notifier.h"

#include "app/core/app_info/environment.h"
#include "app/core/preferences/preferences_entry.h"
#include "app/core/preferences/shared_preferences_provider.h"

namespace quil {

bool DebugModeNotifier::build(CellRef ref) {
    const bool isDev = ref.read(environmentProvider) == Environment::dev;
    return PreferencesEntry<bool>(requireLoadedPreferences(ref), kKey, isDev).read();
}

}  // namespace quil
