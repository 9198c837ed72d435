#pragma once

#include "app/core/async/shared_run.h"
#include "app/core/time/clock.h"

#include <grpcpp/channel.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <string>

namespace quil {

class CoreRpcFactory;

// The plain-text channel to the in-process core and its liveness check. The core keeps serving
// on its port for the life of the process, so a channel that stops answering is replaced by a
// fresh connection to the same port, authorised with the same secret. Owned by
// CoreInterfaceDesktop; the factory must outlive it.
class ForegroundRpcChannel : public std::enable_shared_from_this<ForegroundRpcChannel> {
public:
    static constexpr Duration kHelloDeadline = std::chrono::seconds(2);

    ForegroundRpcChannel(int port, std::string secret, std::shared_ptr<grpc::Channel> channel,
                         CoreRpcFactory& rpc);

    int port() const { return m_port; }
    const std::shared_ptr<grpc::Channel>& channel() const { return m_channel; }

    // A channel that just answered hello; concurrent callers share one check. Throws StateError
    // "VPN configuration service is unavailable" when neither channel answers.
    QCoro::Task<std::shared_ptr<grpc::Channel>> verified();

private:
    static QCoro::Task<std::shared_ptr<grpc::Channel>> verify(
        std::shared_ptr<ForegroundRpcChannel> self);
    QCoro::Task<bool> answersHello(std::shared_ptr<grpc::Channel> channel);

    int m_port;
    std::string m_secret;
    std::shared_ptr<grpc::Channel> m_channel;
    CoreRpcFactory& m_rpc;
    SharedRun<std::shared_ptr<grpc::Channel>> m_verification;
};

}  // namespace quil
