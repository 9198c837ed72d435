#pragma once

#include "app/nimbrelcore/core_interface_mac_os.h"
#include "app/nimbrelcore/core_link.h"

#include <memory>

namespace quil::test {

// The desktop core interface as the core service sees it, for tests that run the service over
// the stand-in core library and a faked helper channel.
class CoreInterfaceLink final : public CoreLink {
public:
    explicit CoreInterfaceLink(std::shared_ptr<CoreInterfaceMacOS> core) : m_core(std::move(core)) {}

    QCoro::Task<QString> setup(Directories directories, bool debug) override {
        return m_core->setup(std::move(directories), debug);
    }
    std::shared_ptr<CoreClient> fgClient() const override { return m_core->fgClient(); }
    std::shared_ptr<CoreClient> bgClient() const override { return m_core->bgClient(); }
    QCoro::Task<std::optional<QString>> requestOperationIntent() override {
        return m_core->requestOperationIntent();
    }
    QCoro::Task<void> beginOperation() override { return m_core->beginOperation(); }
    // The desktop interface has nothing to close after an operation.
    QCoro::Task<void> closeOperation() override { co_return; }
    QCoro::Task<CoreStatus> setupBackground(QString profilePath) override {
        return m_core->setupBackground(std::move(profilePath));
    }
    QCoro::Task<ncore::CoreInfoResponse> startCore(ncore::StartRequest request) override {
        return m_core->startCore(std::move(request));
    }
    QCoro::Task<bool> stop() override { return m_core->stop(); }
    bool hasWorkerChannel() const override { return m_core->hasWorkerChannel(); }
    Stream<CoreStatus> nativeStatus() const override { return m_core->nativeStatus(); }

private:
    std::shared_ptr<CoreInterfaceMacOS> m_core;
};

}  // namespace quil::test
