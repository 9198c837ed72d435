#pragma once

#include "app/nimbrelcore/nimbrel_core_native_library.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace quil {

// What the foreground core keeps once per process: the opened library binding and the secret
// handed to its `setup`, which every call to that core carries. The secret is never logged,
// stored or shown. Used on the app's event loop only.
class NimbrelCoreLoader {
public:
    static constexpr const char* kLibraryFileName = "libnimbrel-core.so";
    static constexpr std::size_t kSecretLength = 100;

    using Opener = std::function<std::shared_ptr<NimbrelCoreNativeLibrary>()>;

    explicit NimbrelCoreLoader(Opener opener);

    // The process's loader, opening kLibraryFileName.
    static NimbrelCoreLoader& shared();

    // The binding, opening the library on first use. A failed opening stores nothing and throws;
    // the next call tries again.
    NimbrelCoreNativeLibrary& box();
    // Made on first use, then the same text for the rest of the process.
    const std::string& secret();

private:
    Opener m_opener;
    std::shared_ptr<NimbrelCoreNativeLibrary> m_box;
    std::string m_secret;
};

}  // namespace quil
