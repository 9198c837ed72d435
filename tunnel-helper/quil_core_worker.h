#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tunnel-helper/trusted_file.h"

namespace quil::helper {

// Where the worker looks and whom it trusts. The product's values come from the helper's entry;
// the tests' worker program passes its own folder and anchor.
struct CoreWorkerSettings {
    // The only folder a session folder may lie in.
    std::filesystem::path helperFolder;
    std::string anchorPem;
    // Whose files besides root's may vouch for the core (none in the product).
    FileTrust trust;
    // The core and each library it needs are read whole to check them; none may be larger.
    std::uint64_t maxLibraryBytes = 256 * 1024 * 1024;
    std::uint64_t maxSignatureBytes = 64 * 1024;
    // How long the core may take to close after the end of input.
    std::chrono::milliseconds stopWatchdog{12000};
};

// The core worker: the second role of the helper's executable, started by a tunnel session
// with "--core-worker <session folder>". It checks the folder and the one request line, keeps
// its standard output as the private reply channel, loads the signed core library from beside
// the helper, starts the core's TLS gRPC server on a free loopback port, registers the client's
// key and answers one line. Then it only hosts the core until its input ends.
//
// Installed layout: the helper is <root>/bin/tunnel-helper and the core library
// <root>/lib/libnimbrel-core.so with its signature <root>/lib/libnimbrel-core.so.sig (the build
// tree has the same shape). Every library beside the core that the core needs (its API library)
// is signed as the core too, and is checked and loaded from its checked descriptor before the
// core; nothing is ever found through a search path of the core's own.
class QuilCoreWorker {
public:
    static constexpr int kExitFailure = 70;
    static constexpr int kRequestLineLimit = 16384;
    static constexpr std::size_t kMaxServerCertificateBytes = 8192;
    static constexpr const char* kExecutableFolder = "bin";
    static constexpr const char* kLibraryPath = "lib/libnimbrel-core.so";

    // Ends the process: 0 after a normal stop, 70 after any failure or when the watchdog fires.
    [[noreturn]] static void run(const std::filesystem::path& directory,
                                 const CoreWorkerSettings& settings);

    // Every occurrence of "CERTIFICATE" becomes "PUBLIC KEY": the core takes the client's
    // certificate under that label.
    static std::string publicKeyLabel(std::string certificate);
};

}  // namespace quil::helper
