#include "app/nimbrelcore/grpc/core_channel_factory.h"

#include "app/core/error/app_error.h"
#include "app/nimbrelcore/grpc/callback_queue_anchor.h"
#include "app/nimbrelcore/grpc/pinned_tls_credentials.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <string>

namespace quil {

namespace {

// The cores listen on loopback only: a proxy named by the environment (http_proxy, https_proxy,
// grpc_proxy) would take the calls off the machine and fail every one.
grpc::ChannelArguments directArguments() {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return arguments;
}

std::string loopbackTarget(int port) {
    if (port < 1 || port > 65535) {
        throw ArgumentError(QStringLiteral("Invalid core port %1").arg(port));
    }
    return std::string(CoreChannelFactory::kLoopbackHost) + ":" + std::to_string(port);
}

}  // namespace

std::shared_ptr<grpc::Channel> CoreChannelFactory::plainText(int port) {
    CallbackQueueAnchor::ensure();
    return grpc::CreateCustomChannel(loopbackTarget(port), grpc::InsecureChannelCredentials(),
                                     directArguments());
}

std::shared_ptr<grpc::Channel> CoreChannelFactory::mutualTls(
    int port, const PinnedTlsCredentials& credentials) {
    CallbackQueueAnchor::ensure();
    return grpc::CreateCustomChannel(loopbackTarget(port), credentials.channelCredentials(),
                                     directArguments());
}

}  // namespace quil
