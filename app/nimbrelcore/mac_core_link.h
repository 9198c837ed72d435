#pragma once

#include "app/nimbrelcore/core_link.h"

#include <memory>

namespace quil {

class BinaryMessenger;
class CoreInterfaceMacOS;

// The core service's view of this platform's core interface: every call goes to the one
// `CoreInterfaceMacOS` of the run, which has no closing hook of its own.
class MacCoreLink final : public CoreLink {
public:
    explicit MacCoreLink(std::shared_ptr<CoreInterfaceMacOS> core);
    // Over the platform's interface, speaking to the native side through `messenger`, which must
    // outlive the link.
    static std::shared_ptr<MacCoreLink> create(BinaryMessenger& messenger);

    QCoro::Task<QString> setup(Directories directories, bool debug) override;
    std::shared_ptr<CoreClient> fgClient() const override;
    std::shared_ptr<CoreClient> bgClient() const override;
    QCoro::Task<std::optional<QString>> requestOperationIntent() override;
    QCoro::Task<void> beginOperation() override;
    QCoro::Task<void> closeOperation() override;
    QCoro::Task<CoreStatus> setupBackground(QString profilePath) override;
    QCoro::Task<ncore::CoreInfoResponse> startCore(ncore::StartRequest request) override;
    QCoro::Task<bool> stop() override;
    bool hasWorkerChannel() const override;
    Stream<CoreStatus> nativeStatus() const override;

    CoreInterfaceMacOS& coreInterface() const { return *m_core; }

private:
    std::shared_ptr<CoreInterfaceMacOS> m_core;
};

}  // namespace quil
