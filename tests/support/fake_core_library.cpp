/*
 * Replaces the native library where the loader opens it: opener() gives a function that returns a
 * library object whose symbol lookup finds `setup` alone, and that symbol leads to a plain
 * function recording into one process-wide instance.
 */
#include "tests/support/fake_core_library.h"

#include "app/core/error/app_error.h"

#include <string_view>

namespace quil::test {

namespace {

// A plain function pointer carries no object, so the call finds its record through instance().
const char* fakeSetup(const char* baseDir, const char* workingDir, const char* tempDir, int mode,
                      const char* listenAddress, const char* secret, std::int64_t reserved,
                      std::uint8_t debug) {
    auto& library = FakeCoreLibrary::instance();
    library.calls.push_back(
        {baseDir, workingDir, tempDir, listenAddress, secret, mode, reserved, debug});
    // The pointer is good only until `answer` is changed or reset.
    return library.answer.c_str();
}

}  // namespace

FakeCoreLibrary& FakeCoreLibrary::instance() {
    static FakeCoreLibrary library;
    return library;
}

NimbrelCoreLoader::Opener FakeCoreLibrary::opener() {
    return []() -> std::shared_ptr<NimbrelCoreNativeLibrary> {
        auto& library = instance();
        // Counted before the failure check, so failed openings count too.
        ++library.opens;
        if (library.openFails) {
            throw UnsupportedError(QStringLiteral("no such library"));
        }
        return std::make_shared<NimbrelCoreNativeLibrary>([](const char* name) -> void* {
            return std::string_view(name) == "setup" ? reinterpret_cast<void*>(&fakeSetup)
                                                     : nullptr;
        });
    };
}

}  // namespace quil::test
