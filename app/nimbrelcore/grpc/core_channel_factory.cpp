#include "app/nimbrelcore/grpc/core_channel_factory.h"

#include "app/core/error/app_error.h"
#include "app/nimbrelcore/grpc/pinned_tls_credentials.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <string>
#include <vector>

namespace quil {

namespace {

// The cores listen on loopback only: a proxy named by the environment (http_proxy, https_proxy,
// grpc_proxy) would take the calls off the machine and fail every one. The connection stays open
// for the whole run, mostly quiet: no bandwidth probe after each read (its window gains nothing
// on loopback, and its pings and timers would wake both ends).
grpc::ChannelArguments directArguments() {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    return arguments;
}

namespace gx = grpc::experimental;

// Adds the authorisation entry to the metadata of every call on its channel. The value is shared
// by the channel's interceptors and lives as long as the channel; it is never logged.
class BearerInterceptor final : public gx::Interceptor {
public:
    explicit BearerInterceptor(std::shared_ptr<const std::string> value)
        : m_value(std::move(value)) {}

    void Intercept(gx::InterceptorBatchMethods* methods) override {
        if (methods->QueryInterceptionHookPoint(
                gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
            methods->GetSendInitialMetadata()->emplace(CoreChannelFactory::kAuthorizationKey,
                                                       *m_value);
        }
        methods->Proceed();
    }

private:
    std::shared_ptr<const std::string> m_value;
};

class BearerInterceptorFactory final : public gx::ClientInterceptorFactoryInterface {
public:
    explicit BearerInterceptorFactory(const std::string& secret)
        : m_value(std::make_shared<const std::string>(CoreChannelFactory::kBearerScheme + secret)) {
    }

    gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* /*info*/) override {
        return new BearerInterceptor(m_value);
    }

private:
    std::shared_ptr<const std::string> m_value;
};

std::string loopbackTarget(int port) {
    if (port < 1 || port > 65535) {
        throw ArgumentError(QStringLiteral("Invalid core port %1").arg(port));
    }
    return std::string(CoreChannelFactory::kLoopbackHost) + ":" + std::to_string(port);
}

}  // namespace

std::shared_ptr<grpc::Channel> CoreChannelFactory::plainText(int port, const std::string& secret) {
    const std::string target = loopbackTarget(port);
    if (secret.empty()) {
        return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                         directArguments());
    }
    std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(std::make_unique<BearerInterceptorFactory>(secret));
    return gx::CreateCustomChannelWithInterceptors(target, grpc::InsecureChannelCredentials(),
                                                   directArguments(),
                                                   std::move(interceptors));
}

std::shared_ptr<grpc::Channel> CoreChannelFactory::mutualTls(
    int port, const PinnedTlsCredentials& credentials) {
    return grpc::CreateCustomChannel(loopbackTarget(port), credentials.channelCredentials(),
                                     directArguments());
}

}  // namespace quil
