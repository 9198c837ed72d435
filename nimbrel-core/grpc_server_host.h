#pragma once

#include <expected>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "nimbrel-core/call_scope.h"
#include "nimbrel-core/caller_check.h"
#include "nimbrel-core/core_grpc_service.h"
#include "nimbrel-core/hello_grpc_service.h"
#include "nimbrel-core/server_queue.h"

namespace nimbrel {

class ClientRegistry;
class CoreEngine;
class SelfSignedIdentity;

// The gRPC server of one core: both services on a loopback address, in plain text (every call
// carrying the secret) or with mutual TLS (server identity presented, registered client
// certificates only), answering within the core's scope. Every call is answered on the server's
// own completion queue.
class GrpcServerHost {
public:
    struct Tls {
        const SelfSignedIdentity& identity;
        std::shared_ptr<const ClientRegistry> clients;
    };

    // Only "127.0.0.1:PORT" is accepted: the core never listens beyond this machine. Without
    // `tls` the secret must not be empty: a plain-text core would otherwise answer anyone.
    [[nodiscard]] static std::expected<std::unique_ptr<GrpcServerHost>, std::string> start(
        const std::string& listenAddress, CoreEngine& engine, const Tls* tls,
        std::string_view secret, CallScope scope);

    ~GrpcServerHost();
    // Ends the open streams at once, gives unary calls in flight a short grace, then cancels
    // them and stops listening.
    void shutdown();

private:
    GrpcServerHost(CoreEngine& engine, std::string_view secret, CallScope scope);

    CallerCheck m_check;
    CallScope m_scope;
    CoreGrpcService m_core;
    HelloGrpcService m_hello;
    std::unique_ptr<ServerQueue> m_queue;
    std::unique_ptr<grpc::Server> m_server;
};

}  // namespace nimbrel
