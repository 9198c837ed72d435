#pragma once

#include "app/nimbrelcore/nimbrel_core_loader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quil::test {

// A stand-in for the core library's `setup` entry point that records its calls and answers a
// scripted text. Process-wide like the real library: reset it in each test's set-up.
struct FakeCoreLibrary {
    struct Call {
        std::string baseDir, workingDir, tempDir, listenAddress, secret;
        int mode = 0;
        std::int64_t reserved = -1;
        std::uint8_t debug = 9;
    };

    static FakeCoreLibrary& instance();
    static void reset() { instance() = FakeCoreLibrary{}; }

    // A loader opener whose library is this fake; counts openings, throws while `openFails`.
    static NimbrelCoreLoader::Opener opener();

    std::vector<Call> calls;
    std::string answer;
    int opens = 0;
    bool openFails = false;
};

}  // namespace quil::test
