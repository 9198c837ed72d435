/*
 * Loads the core library once per process, then sets it up for each StandInCore and closes it
 * again in the destructor. An empty `m_error` is the sign of success that `ready` reads, and both
 * setup and the client use the same port and secret.
 */
#include "tests/support/stand_in_core.h"

#include "app/nimbrelcore/grpc/core_channel_factory.h"
#include "app/nimbrelcore/grpc/grpc_core_client.h"
#include "tests/support/loopback_socket.h"
#include "quil_build_paths.h"

#include <dlfcn.h>

#include <cstdint>
#include <string>

namespace quil::test {

namespace {

using SetupFunction = const char* (*)(const char*, const char*, const char*, int, const char*, const char*,
                                      std::int64_t, std::uint8_t);
using CloseFunction = void (*)(int);

// Setup and close must be given the same mode.
constexpr int kPlainTextMode = 3;
constexpr const char* kSecret = "test-secret";

struct Library {
    Library() {
        // RTLD_NOW binds all symbols at load, so a missing one fails here and not in a later call.
        handle = ::dlopen(NIMBREL_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            setup = reinterpret_cast<SetupFunction>(::dlsym(handle, "setup"));
            close = reinterpret_cast<CloseFunction>(::dlsym(handle, "closeGrpc"));
        }
    }
    void* handle = nullptr;
    SetupFunction setup = nullptr;
    CloseFunction close = nullptr;
};

// Kept loaded for the whole run: unloading a library that started gRPC threads is unsafe.
Library& library() {
    static Library instance;
    return instance;
}

}  // namespace

StandInCore::StandInCore() {
    auto& core = library();
    if (core.setup == nullptr || core.close == nullptr) {
        // dlerror clears its message once read, so a second StandInCore may get no detail; the
        // fixed prefix still keeps `m_error` from being empty.
        m_error = QStringLiteral("cannot load the stand-in core: ") + QString::fromUtf8(::dlerror());
        return;
    }
    m_port = closedLoopbackPort();
    const std::string folder = m_folder.path().toStdString();
    const std::string address = "127.0.0.1:" + std::to_string(m_port);
    const char* answer = core.setup(folder.c_str(), folder.c_str(), folder.c_str(), kPlainTextMode,
                                    address.c_str(), kSecret, 0, 0);
    // A null or empty answer gives an empty `m_error`, which means ready.
    m_error = QString::fromUtf8(answer);
}

StandInCore::~StandInCore() {
    // Skipped when setup failed or the library did not load, when `close` may be null. This body
    // runs before `m_folder` is destroyed, so the core is closed before its folder is removed.
    if (ready()) {
        library().close(kPlainTextMode);
    }
}

std::shared_ptr<CoreClient> StandInCore::client() const {
    return std::make_shared<GrpcCoreClient>(CoreChannelFactory::plainText(m_port, kSecret));
}

}  // namespace quil::test
