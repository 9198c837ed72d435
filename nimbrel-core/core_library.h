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
    // The app's own core: plain text, every call carrying the secret, every call answered.
    static constexpr int kInAppMode = 3;
    // The privileged worker's core: mutual TLS, no secret, and only what the app asks of a
    // worker (CallScope).
    static constexpr int kWorkerMode = 1;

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
