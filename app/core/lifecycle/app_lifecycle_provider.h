#pragma once

#include "app/core/container/provider.h"
#include "app/core/lifecycle/app_lifecycle.h"

#include <memory>

namespace quil {

// The app's lifecycle for the run: the desktop one, following the Qt application and (once the
// window exists) the main window. Tests override it with a FakeAppLifecycle.
std::shared_ptr<AppLifecycle> makeAppLifecycle(CellRef ref);
inline const Provider<std::shared_ptr<AppLifecycle>> appLifecycleProvider{"appLifecycleProvider",
                                                                          &makeAppLifecycle};

}  // namespace quil
