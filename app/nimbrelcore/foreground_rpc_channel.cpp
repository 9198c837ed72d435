#include "app/nimbrelcore/foreground_rpc_channel.h"

#include "app/core/error/app_error.h"
#include "app/nimbrelcore/core_rpc_factory.h"

namespace quil {

ForegroundRpcChannel::ForegroundRpcChannel(int port, std::shared_ptr<grpc::Channel> channel,
                                           CoreRpcFactory& rpc)
    : m_port(port), m_channel(std::move(channel)), m_rpc(rpc) {}

QCoro::Task<std::shared_ptr<grpc::Channel>> ForegroundRpcChannel::verified() {
    auto self = shared_from_this();
    auto run = m_verification.join([self]() { return verify(self); });
    co_return co_await run;
}

QCoro::Task<bool> ForegroundRpcChannel::answersHello(std::shared_ptr<grpc::Channel> channel) {
    auto hello = m_rpc.helloClient(std::move(channel));
    try {
        co_await hello->hello(kHelloDeadline);
    } catch (const AppError&) {
        co_return false;
    }
    co_return true;
}

QCoro::Task<std::shared_ptr<grpc::Channel>> ForegroundRpcChannel::verify(
    std::shared_ptr<ForegroundRpcChannel> self) {
    if (co_await self->answersHello(self->m_channel)) {
        co_return self->m_channel;
    }
    auto fresh = self->m_rpc.plainTextChannel(self->m_port);
    if (!co_await self->answersHello(fresh)) {
        // Dropping the last reference shuts the fresh channel down; the old one stays current.
        throw StateError(QStringLiteral("VPN configuration service is unavailable"));
    }
    // The old channel closes once the calls still running on it let go of it.
    self->m_channel = fresh;
    co_return fresh;
}

}  // namespace quil
