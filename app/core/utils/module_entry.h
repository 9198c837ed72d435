#pragma once

#include <QString>

#include <filesystem>

namespace quil {

class Logger;

// The entry point `entry` of the module at `path`, which stays loaded for the rest of the
// process: what only one feature needs is kept in a module of its own, loaded when the feature is
// first used rather than at every start. Null, with the reason logged on `log` under `what`,
// when the module can't be loaded or has no such entry.
void* moduleEntry(const std::filesystem::path& path, const char* entry, const Logger& log, const QString& what);

}  // namespace quil
