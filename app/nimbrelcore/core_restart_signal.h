#pragma once

#include "app/core/container/notifier_provider.h"

namespace quil {

// Counts the core's restarts: the core service bumps it after each announced foreground set-up
// and after each attempt to start the worker core, and the connection notifier re-subscribes to
// the status stream on every change. Lives only while watched, so a new watcher starts at 0.
class CoreRestartSignal : public Notifier<int> {
public:
    int build(CellRef ref) override;
    // Adds one and gives the previous value.
    int restart();
};

inline const NotifierProvider<CoreRestartSignal> coreRestartSignalProvider{
    "coreRestartSignalProvider", CellLifetime::autoDispose};

}  // namespace quil
