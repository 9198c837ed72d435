#pragma once

#include "app/quil/domain/black_box.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace quil {

// Where the console keeps its grant and the grants still to be revoked at the service. The
// console holds nothing on disk of its own: the host's native side keeps both (NativeBlackBox).
// Operations fail with the store's own errors, passed on unchanged; the caller orders its calls.
class BlackBoxStore {
public:
    virtual ~BlackBoxStore() = default;

    // The grant most recently saved and not retired since, or none.
    virtual QCoro::Task<std::optional<BlackBoxSession>> load() = 0;
    virtual QCoro::Task<void> save(BlackBoxSession grant) = 0;
    // Forgets `grant` when it is the one stored, and queues it for revocation.
    virtual QCoro::Task<void> retire(BlackBoxSession grant) = 0;
    // The queued grants, oldest first; at most 32.
    virtual QCoro::Task<std::vector<BlackBoxSession>> pendingRevocations() = 0;
    // Takes `grant` off the queue once the service has revoked it.
    virtual QCoro::Task<void> acknowledgeRevocation(BlackBoxSession grant) = 0;
};

// Whether turning report notifications on may ask the operator's permission to show them.
enum class BlackBoxPermission { assumed, request };

// The console's report notifications, delivered by the host's native side while a grant is valid.
class BlackBoxPush {
public:
    virtual ~BlackBoxPush() = default;

    // Turns notifications on for `grant`; answers whether they are on.
    virtual QCoro::Task<bool> enable(BlackBoxSession grant, BlackBoxPermission permission) = 0;
    virtual QCoro::Task<void> disable() = 0;
};

}  // namespace quil
