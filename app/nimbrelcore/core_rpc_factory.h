#pragma once

#include "app/nimbrelcore/grpc/core_client.h"
#include "app/nimbrelcore/grpc/hello_client.h"

#include <grpcpp/channel.h>

#include <memory>
#include <string>

namespace quil {

class PinnedTlsCredentials;

// Makes the channels and clients through which the core interfaces reach a core. This one speaks
// real gRPC; tests derive from it to script what a core answers on a channel.
class CoreRpcFactory {
public:
    virtual ~CoreRpcFactory() = default;

    // `secret` authorises every call on the channel (CoreChannelFactory::plainText).
    virtual std::shared_ptr<grpc::Channel> plainTextChannel(int port, const std::string& secret);
    virtual std::shared_ptr<grpc::Channel> mutualTlsChannel(int port,
                                                            const PinnedTlsCredentials& credentials);
    virtual std::shared_ptr<CoreClient> coreClient(std::shared_ptr<grpc::Channel> channel);
    virtual std::shared_ptr<HelloClient> helloClient(std::shared_ptr<grpc::Channel> channel);
};

}  // namespace quil
