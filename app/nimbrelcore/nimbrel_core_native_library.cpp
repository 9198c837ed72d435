/*
 * Opens a shared library with dlopen and calls its C function setup through a lookup function
 * given to the constructor. open builds that lookup around the library handle, and setup keeps the
 * address it finds for later calls.
 */
#include "app/nimbrelcore/nimbrel_core_native_library.h"

#include "app/core/error/app_error.h"
#include "app/core/logging/logger.h"

#include <dlfcn.h>

namespace quil {

NimbrelCoreNativeLibrary::NimbrelCoreNativeLibrary(SymbolLookup lookup)
    : m_lookup(std::move(lookup)) {}

std::shared_ptr<NimbrelCoreNativeLibrary> NimbrelCoreNativeLibrary::open(const QString& fileName) {
    void* handle = ::dlopen(fileName.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its text once read, so it is called a single time and kept; it can be
        // null, hence the fallback.
        const char* reason = ::dlerror();
        throw UnsupportedError(QStringLiteral("Cannot open %1: %2")
                                   .arg(fileName, QString::fromUtf8(reason ? reason : "unknown")));
    }
    Logger::get(QStringLiteral("NimbrelCoreFFI"))
        .debug(QStringLiteral("nimbrel-core native libs path: \"%1\"").arg(fileName));
    return std::make_shared<NimbrelCoreNativeLibrary>(
        [handle](const char* name) { return ::dlsym(handle, name); });
}

QString NimbrelCoreNativeLibrary::setup(const char* baseDir, const char* workingDir,
                                        const char* tempDir, int mode, const char* listenAddress,
                                        const char* secret, std::int64_t reserved,
                                        std::uint8_t debug) {
    if (m_setup == nullptr) {
        m_setupPtr = m_lookup("setup");
        if (m_setupPtr == nullptr) {
            throw StateError(QStringLiteral("The core library has no setup entry point"));
        }
        m_setup = reinterpret_cast<SetupFunction>(m_setupPtr);
    }
    const char* answer =
        m_setup(baseDir, workingDir, tempDir, mode, listenAddress, secret, reserved, debug);
    // A null answer becomes a null QString, for which isEmpty is true as well, so a caller testing
    // isEmpty sees both the same way.
    return answer == nullptr ? QString() : QString::fromUtf8(answer);
}

}  // namespace quil
