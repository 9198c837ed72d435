#pragma once

#include "app/core/container/future_provider.h"

namespace quil::startup_stand_in {

// Start-up steps whose subsystems are not in the app yet. Each is ready at once; its real cell
// takes its place here when that subsystem lands.
inline const FutureProvider<Unit> profileRepositoryProvider{"profileRepositoryProvider",
                                                            [](CellRef) -> QCoro::Task<Unit> { co_return unit; }};
inline const FutureProvider<Unit> activeProfileProvider{"activeProfileProvider",
                                                        [](CellRef) -> QCoro::Task<Unit> { co_return unit; }};
inline const FutureProvider<Unit> nimbrelCoreServiceProvider{"nimbrelCoreServiceProvider",
                                                             [](CellRef) -> QCoro::Task<Unit> { co_return unit; }};

}  // namespace quil::startup_stand_in
