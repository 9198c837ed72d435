#pragma once

#include "app/core/async/stream.h"
#include "app/core/utils/result.h"
#include "app/features/connection/model/connection_failure.h"
#include "app/features/connection/model/connection_status.h"
#include "app/features/profile/model/profile_entity.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

namespace quil {

// The only path by which the app starts and stops the tunnel. Failures come back as values;
// nothing is thrown.
class ConnectionRepository {
public:
    using Outcome = Result<Unit, ConnectionFailure>;

    struct ConnectOptions {
        // Asked once the start's native operation is open; false ends the start, successfully.
        std::function<bool()> admitReplacement;
        std::optional<QString> intentRevision;
        // Whether the caller's request is still current; a connect overtaken by a newer request
        // gives up. Null counts as always current.
        std::function<bool()> isCurrent;
    };

    virtual ~ConnectionRepository() = default;

    // Sets the in-process core up once; a failed set-up is tried again on the next call.
    virtual QCoro::Task<Outcome> setup() = 0;
    // Sends the option set with the profile's override to the cores, asking for the WARP terms
    // first when the set enables WARP and the user has not agreed yet.
    virtual QCoro::Task<Outcome> applyConfigOption(ProfileEntity profile) = 0;
    virtual QCoro::Task<Outcome> connect(ProfileEntity profile, bool disableMemoryLimit,
                                         ConnectOptions options) = 0;
    virtual QCoro::Task<Outcome> disconnect(std::optional<QString> intentRevision = std::nullopt) = 0;
    // Applies the profile's options and restarts the core with it; no set-up.
    virtual QCoro::Task<Outcome> reconnect(ProfileEntity profile, bool disableMemoryLimit) = 0;
    // The core service's status as connection statuses; the latest is replayed to a new listener.
    virtual Stream<ConnectionStatus> watchConnectionStatus() = 0;
};

}  // namespace quil
