/*
 * Adapts the macOS core interface to CoreLink by forwarding calls to one shared object, with no
 * state of its own besides that pointer. The exception is closeOperation, which finishes without
 * reaching the core.
 */
#include "app/nimbrelcore/mac_core_link.h"

#include "app/nimbrelcore/core_interface_mac_os.h"

namespace quil {

MacCoreLink::MacCoreLink(std::shared_ptr<CoreInterfaceMacOS> core) : m_core(std::move(core)) {}

std::shared_ptr<MacCoreLink> MacCoreLink::create(BinaryMessenger& messenger) {
    return std::make_shared<MacCoreLink>(getCoreInterface(messenger));
}

QCoro::Task<QString> MacCoreLink::setup(Directories directories, bool debug) {
    // The core's task is returned as it is rather than awaited, so no second coroutine frame is
    // needed here and the caller awaits the core's own outcome.
    return m_core->setup(std::move(directories), debug);
}

std::shared_ptr<CoreClient> MacCoreLink::fgClient() const {
    return m_core->fgClient();
}

std::shared_ptr<CoreClient> MacCoreLink::bgClient() const {
    return m_core->bgClient();
}

QCoro::Task<std::optional<QString>> MacCoreLink::requestOperationIntent() {
    return m_core->requestOperationIntent();
}

QCoro::Task<void> MacCoreLink::beginOperation() {
    return m_core->beginOperation();
}

QCoro::Task<void> MacCoreLink::closeOperation() {
    // Makes this a coroutine with nothing to wait for, so callers can await it like the other
    // operations.
    co_return;
}

QCoro::Task<CoreStatus> MacCoreLink::setupBackground(QString profilePath) {
    return m_core->setupBackground(std::move(profilePath));
}

QCoro::Task<ncore::CoreInfoResponse> MacCoreLink::startCore(ncore::StartRequest request) {
    return m_core->startCore(std::move(request));
}

QCoro::Task<bool> MacCoreLink::stop() {
    return m_core->stop();
}

bool MacCoreLink::hasWorkerChannel() const {
    return m_core->hasWorkerChannel();
}

Stream<CoreStatus> MacCoreLink::nativeStatus() const {
    return m_core->nativeStatus();
}

}  // namespace quil
