#pragma once

#include "app/nimbrelcore/core_interface.h"
#include "app/nimbrelcore/retryable_core_setup.h"

#include <grpcpp/channel.h>

#include <memory>

namespace quil {

class CoreRpcFactory;
class ForegroundRpcChannel;
class NimbrelCoreLoader;

// The foreground side of the desktop core interfaces: loads the core library into this process,
// has its `setup` serve the core API on a free loopback port, and keeps a verified plain-text
// channel and the foreground client to it. The loader and the factory must outlive this object.
class CoreInterfaceDesktop : public CoreInterface {
public:
    static constexpr const char* kUnavailable = "VPN configuration service is unavailable";

    CoreInterfaceDesktop(NimbrelCoreLoader& loader, CoreRpcFactory& rpc);
    ~CoreInterfaceDesktop() override;

    QCoro::Task<QString> setup(Directories directories, bool debug) override;

protected:
    CoreRpcFactory& rpc() const { return m_rpc; }

private:
    QCoro::Task<QString> setupIsolated(Directories directories);
    QCoro::Task<QString> adoptVerifiedChannel();

    NimbrelCoreLoader& m_loader;
    CoreRpcFactory& m_rpc;
    RetryableCoreSetup m_setupRunner;
    std::shared_ptr<ForegroundRpcChannel> m_foreground;
    std::shared_ptr<grpc::Channel> m_foregroundTransport;
};

}  // namespace quil
