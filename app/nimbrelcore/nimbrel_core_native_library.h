#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quil {

// Binding of the opened core library's C entry point `setup`. The library stays loaded for the
// rest of the process: unloading a library whose gRPC threads still run is unsafe.
class NimbrelCoreNativeLibrary {
public:
    using SetupFunction = const char* (*)(const char* baseDir, const char* workingDir,
                                          const char* tempDir, int mode, const char* listenAddress,
                                          const char* secret, std::int64_t reserved,
                                          std::uint8_t debug);
    using SymbolLookup = std::function<void*(const char* name)>;

    explicit NimbrelCoreNativeLibrary(SymbolLookup lookup);

    // Opens `fileName` through the dynamic loader (a bare name is searched on the loader's path).
    // Throws UnsupportedError with the loader's reason when it cannot be opened.
    static std::shared_ptr<NimbrelCoreNativeLibrary> open(const QString& fileName);

    // Calls `setup` (looked up on first use; StateError when the library lacks it) and reads its
    // answer. The answer belongs to the library and is never freed here.
    QString setup(const char* baseDir, const char* workingDir, const char* tempDir, int mode,
                  const char* listenAddress, const char* secret, std::int64_t reserved,
                  std::uint8_t debug);

private:
    SymbolLookup m_lookup;
    void* m_setupPtr = nullptr;
    SetupFunction m_setup = nullptr;
};

}  // namespace quil
