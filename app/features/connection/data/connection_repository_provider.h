#pragma once

#include "app/core/container/provider.h"
#include "app/features/connection/data/connection_repository.h"

#include <memory>

namespace quil {

// The run's connection repository. Needs the directories record loaded (through the path
// resolver); a replaced option repository, core service or path resolver makes a new one, which
// sets the core up again (joining a set-up already running).
extern const Provider<std::shared_ptr<ConnectionRepository>> connectionRepositoryProvider;

}  // namespace quil
