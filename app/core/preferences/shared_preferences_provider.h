#pragma once

#include "app/core/container/future_provider.h"
#include "app/core/preferences/key_value_store.h"

#include <memory>

namespace quil {

// The preference file in the app's application-support folder.
inline constexpr const char* kPreferencesFileName = "preferences.json";

// Loads the preference store once for the run. Its failure fails start-up's "preferences" step.
QCoro::Task<std::shared_ptr<KeyValueStore>> obtainSharedPreferences(CellRef ref);

inline const FutureProvider<std::shared_ptr<KeyValueStore>> sharedPreferencesProvider{
    QStringLiteral("sharedPreferencesProvider"), &obtainSharedPreferences};

// The loaded store, for the cells made after start-up's "preferences" step; a StateError before
// it has loaded, and the load's own error when it failed. Reads the cell's run rather than its
// state, which catches up with a finished run only on the next turn of the event loop.
std::shared_ptr<KeyValueStore> requireLoadedPreferences(const CellRef& ref);

}  // namespace quil
