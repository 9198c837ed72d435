#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

namespace quil {

class PinnedTlsCredentials;

// Makes the gRPC channels to a core on this machine. Both use the gRPC client's default options
// except that they never go through a proxy; the per-call deadlines are the callers'. Channels
// connect lazily, on their first call.
class CoreChannelFactory {
public:
    static constexpr const char* kLoopbackHost = "127.0.0.1";
    // Every call on a plain-text channel carries the core's secret in this metadata entry, as
    // kBearerScheme followed by the secret: the port is open to every local user, and the core
    // answers only the process that set it up.
    static constexpr const char* kAuthorizationKey = "authorization";
    static constexpr const char* kBearerScheme = "Bearer ";

    // Plain text to the in-process core's loopback port, each call authorised with `secret` (an
    // empty secret sends none). Throws ArgumentError outside 1..65535.
    static std::shared_ptr<grpc::Channel> plainText(int port, const std::string& secret);
    // Mutual TLS to the worker core's loopback port with pinned credentials.
    static std::shared_ptr<grpc::Channel> mutualTls(int port,
                                                    const PinnedTlsCredentials& credentials);
};

}  // namespace quil
