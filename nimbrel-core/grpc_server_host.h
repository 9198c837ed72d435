#pragma once

#include <expected>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "nimbrel-core/core_grpc_service.h"
#include "nimbrel-core/hello_grpc_service.h"

namespace nimbrel {

class ClientRegistry;
class CoreEngine;
class SelfSignedIdentity;

// The gRPC server of one core: both services on a loopback address, in plain text or with
// mutual TLS (server identity presented, registered client certificates only).
class GrpcServerHost {
public:
    struct Tls {
        const SelfSignedIdentity& identity;
        std::shared_ptr<const ClientRegistry> clients;
    };

    // Only "127.0.0.1:PORT" is accepted: the core never listens beyond this machine.
    [[nodiscard]] static std::expected<std::unique_ptr<GrpcServerHost>, std::string> start(
        const std::string& listenAddress, CoreEngine& engine, const Tls* tls);

    ~GrpcServerHost();
    // Cancels open calls and streams, waits for them, and stops listening.
    void shutdown();

private:
    explicit GrpcServerHost(CoreEngine& engine);

    CoreGrpcService m_core;
    HelloGrpcService m_hello;
    std::unique_ptr<grpc::Server> m_server;
};

}  // namespace nimbrel
