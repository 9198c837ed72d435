#pragma once

#include "app/core/container/future_provider.h"

namespace quil {

// Whether the app is launched at login. Nothing registers it with the desktop yet, so it is off.
QCoro::Task<bool> readAutoStart(CellRef ref);
inline const FutureProvider<bool> autoStartNotifierProvider{"autoStartNotifierProvider", &readAutoStart};

}  // namespace quil
