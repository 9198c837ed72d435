#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nimbrel-core/core_engine.h"

namespace nimbrel {

class ClientRegistry;
class GrpcServerHost;
class SelfSignedIdentity;

struct SetupArguments {
    std::string baseDir;
    std::string workingDir;
    std::string tempDir;
    int mode = 0;
    std::string listenAddress;
    std::string secret;
};

// What the C entry points act on: the process's one core, from setup to closeGrpc. A second
// setup replaces the first core (the app retries a failed setup on a new port).
class CoreLibrary {
public:
    static constexpr int kPlainTextMode = 3;
    static constexpr int kMutualTlsMode = 1;

    CoreLibrary();
    ~CoreLibrary();

    // "" on success, else the reason.
    std::string setup(const SetupArguments& arguments);
    std::string addClient(std::string_view pem);
    std::optional<std::string> serverCertificate() const;
    void close();

private:
    void closeLocked();

    mutable std::mutex m_mutex;
    std::unique_ptr<CoreEngine> m_engine;
    std::unique_ptr<SelfSignedIdentity> m_identity;
    std::shared_ptr<ClientRegistry> m_clients;
    std::unique_ptr<GrpcServerHost> m_server;
};

}  // namespace nimbrel
