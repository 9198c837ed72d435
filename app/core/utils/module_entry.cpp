/*
 * Opens a shared module with dlopen and looks up one named symbol in it, logging the reason and
 * returning null when either step fails.
 */
#include "app/core/utils/module_entry.h"

#include "app/core/logging/logger.h"

#include <dlfcn.h>

namespace quil {

void* moduleEntry(const std::filesystem::path& path, const char* entry, const Logger& log, const QString& what) {
    // RTLD_NOW resolves the module's undefined symbols here, so a missing one is a logged load
    // failure instead of a crash at some later call.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        log.error(QStringLiteral("%1 did not load: %2").arg(what, QString::fromLocal8Bit(::dlerror())));
        return nullptr;
    }
    void* found = ::dlsym(module, entry);
    if (found == nullptr) {
        log.error(QStringLiteral("%1 has no entry %2").arg(what, QString::fromLatin1(entry)));
    }
    return found;
}

}  // namespace quil
