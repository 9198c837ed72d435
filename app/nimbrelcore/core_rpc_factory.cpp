/*
 * Forwards channel creation to CoreChannelFactory and wraps channels in gRPC clients. A caller
 * makes the channel first and may give it to several clients, as the worker's preparation does
 * with its hello and core clients.
 */
#include "app/nimbrelcore/core_rpc_factory.h"

#include "app/nimbrelcore/grpc/core_channel_factory.h"
#include "app/nimbrelcore/grpc/grpc_core_client.h"
#include "app/nimbrelcore/grpc/grpc_hello_client.h"

namespace quil {

std::shared_ptr<grpc::Channel> CoreRpcFactory::plainTextChannel(int port,
                                                                const std::string& secret) {
    return CoreChannelFactory::plainText(port, secret);
}

std::shared_ptr<grpc::Channel> CoreRpcFactory::mutualTlsChannel(
    int port, const PinnedTlsCredentials& credentials) {
    return CoreChannelFactory::mutualTls(port, credentials);
}

std::shared_ptr<CoreClient> CoreRpcFactory::coreClient(std::shared_ptr<grpc::Channel> channel) {
    // Each call makes a new client, which shares ownership of the channel.
    return std::make_shared<GrpcCoreClient>(std::move(channel));
}

std::shared_ptr<HelloClient> CoreRpcFactory::helloClient(std::shared_ptr<grpc::Channel> channel) {
    return std::make_shared<GrpcHelloClient>(std::move(channel));
}

}  // namespace quil
