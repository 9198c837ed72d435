#include "app/nimbrelcore/foreground_rpc_channel.h"

#include "app/core/error/app_error.h"
#include "app/nimbrelcore/core_rpc_factory.h"

namespace quil {

ForegroundRpcChannel::ForegroundRpcChannel(int port, std::string secret,
                                           std::shared_ptr<grpc::Channel> channel,
                                           CoreRpcFactory& rpc)
    : m_port(port), m_secret(std::move(secret)), m_channel(std::move(channel)), m_rpc(rpc) {}

QCoro::Task<std::shared_ptr<grpc::Channel>> ForegroundRpcChannel::verified() {
    auto self = shared_from_this();
    auto run = m_verification.join([self]() { return verify(self); });
    std::shared_ptr<grpc::Channel> channel = co_await run;
    co_return channel;
}

QCoro::Task<bool> ForegroundRpcChannel::answersHello(std::shared_ptr<grpc::Channel> channel) {
    auto hello = m_rpc.helloClient(std::move(channel));
    try {
        auto call = hello->hello(kHelloDeadline);
        co_await std::move(call);
    } catch (const AppError&) {
        co_return false;
    }
    co_return true;
}

QCoro::Task<std::shared_ptr<grpc::Channel>> ForegroundRpcChannel::verify(
    std::shared_ptr<ForegroundRpcChannel> self) {
    // Each check is made before it is awaited: g++ 12 mishandles temporaries inside co_await.
    std::shared_ptr<grpc::Channel> current = self->m_channel;
    auto currentCheck = self->answersHello(current);
    if (co_await std::move(currentCheck)) {
        co_return current;
    }
    std::shared_ptr<grpc::Channel> fresh =
        self->m_rpc.plainTextChannel(self->m_port, self->m_secret);
    auto freshCheck = self->answersHello(fresh);
    if (!co_await std::move(freshCheck)) {
        // Dropping the last reference shuts the fresh channel down; the old one stays current.
        throw StateError(QStringLiteral("VPN configuration service is unavailable"));
    }
    // The old channel closes once the calls still running on it let go of it.
    self->m_channel = fresh;
    co_return fresh;
}

}  // namespace quil
