#pragma once

#include <grpcpp/channel.h>

#include <memory>

namespace quil {

class PinnedTlsCredentials;

// Makes the gRPC channels to a core on this machine. Both use the gRPC client's default options
// except that they never go through a proxy; the per-call deadlines are the callers'. Channels
// connect lazily, on their first call.
class CoreChannelFactory {
public:
    static constexpr const char* kLoopbackHost = "127.0.0.1";

    // Plain text to the in-process core's loopback port. Throws ArgumentError outside 1..65535.
    static std::shared_ptr<grpc::Channel> plainText(int port);
    // Mutual TLS to the worker core's loopback port with pinned credentials.
    static std::shared_ptr<grpc::Channel> mutualTls(int port,
                                                    const PinnedTlsCredentials& credentials);
};

}  // namespace quil
