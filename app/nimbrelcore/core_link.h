#pragma once

#include "app/core/async/stream.h"
#include "app/core/directories/directories.h"
#include "app/nimbrelcore/grpc/core_client.h"
#include "app/singbox/model/core_status.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <memory>
#include <optional>

namespace quil {

// What the core service needs of the core interface: the foreground set-up, the two client slots,
// the worker's preparation, start and confirmed stop, the operation hooks and the statuses of the
// worker recovery. The core service is its only user; tests drive the service through a fake.
// Used on the app's event loop only.
class CoreLink {
public:
    virtual ~CoreLink() = default;

    // "" on success, else a failure text; throws only when the core cannot be reached at all.
    virtual QCoro::Task<QString> setup(Directories directories, bool debug) = 0;

    // Unset until the first successful set-up. `bgClient` is the worker's client while a worker
    // channel exists, otherwise the very same object as `fgClient`.
    virtual std::shared_ptr<CoreClient> fgClient() const = 0;
    virtual std::shared_ptr<CoreClient> bgClient() const = 0;
    bool isSingleChannel() const { return fgClient() == bgClient(); }
    bool isInitialized() const { return bgClient() != nullptr; }

    // Hooks around a start or a stop for platforms that coordinate them with the system.
    virtual QCoro::Task<std::optional<QString>> requestOperationIntent() = 0;
    virtual QCoro::Task<void> beginOperation() = 0;
    virtual QCoro::Task<void> closeOperation() = 0;

    // Prepares a fresh worker and points `bgClient` at it: `started` when ready, `stopped` with an
    // alert when the start cannot proceed; throws on bad input or helper replies.
    virtual QCoro::Task<CoreStatus> setupBackground(QString profilePath) = 0;
    // Start on the worker (with the helper's copy of the profile) and the network activation.
    virtual QCoro::Task<ncore::CoreInfoResponse> startCore(ncore::StartRequest request) = 0;
    // Asks the helper to shut the worker down; true only when it confirmed.
    virtual QCoro::Task<bool> stop() = 0;
    // Whether a worker channel from an earlier start is still held.
    virtual bool hasWorkerChannel() const = 0;

    // The `stopping` and `stopped` values of the worker recovery, as a broadcast stream.
    virtual Stream<CoreStatus> nativeStatus() const = 0;
};

}  // namespace quil
