#pragma once

#include "app/core/directories/directories.h"
#include "app/nimbrelcore/grpc/core_client.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace quil {

// The app's only way to the VPN cores, owned by the core service for the life of the process.
// `fgClient` reaches the in-process core; `bgClient` is where Start, Stop, status, statistics and
// the worker's logs go: the worker core's client while a worker channel exists, otherwise the
// very same object as `fgClient`. Both are unset until the first successful setup. Used on the
// app's event loop only.
class CoreInterface : public std::enable_shared_from_this<CoreInterface> {
public:
    static constexpr Duration kStartDeadline = std::chrono::seconds(20);

    virtual ~CoreInterface() = default;

    // "" on success, else a failure text; throws only when the core cannot be reached at all.
    virtual QCoro::Task<QString> setup(Directories directories, bool debug) = 0;

    const std::shared_ptr<CoreClient>& fgClient() const { return m_fgClient; }
    const std::shared_ptr<CoreClient>& bgClient() const { return m_bgClient; }
    bool isSingleChannel() const { return m_fgClient == m_bgClient; }
    bool isInitialized() const { return m_bgClient != nullptr; }

    // Operation hooks of platforms that coordinate starts and stops with the system; on this one
    // they complete at once and no operation intent exists.
    QCoro::Task<void> beginOperation();
    QCoro::Task<std::optional<QString>> requestOperationIntent();

    // Start on `bgClient` with a 20 s deadline.
    virtual QCoro::Task<ncore::CoreInfoResponse> startCore(ncore::StartRequest request);

protected:
    void setFgClient(std::shared_ptr<CoreClient> client) { m_fgClient = std::move(client); }
    void setBgClient(std::shared_ptr<CoreClient> client) { m_bgClient = std::move(client); }

private:
    std::shared_ptr<CoreClient> m_fgClient;
    std::shared_ptr<CoreClient> m_bgClient;
};

}  // namespace quil
