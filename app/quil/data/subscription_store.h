#pragma once

#include "app/quil/data/external_subscription.h"
#include "app/quil/data/subscription_snapshot.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace quil {

struct StoredSubscription {
    std::optional<QString> selectedId;
    SubscriptionSnapshot snapshot;
};

struct StoredExternalSubscription {
    std::optional<QString> selectedId;
    ExternalSubscriptionSnapshot snapshot;
};

// Where the controller keeps the last good service subscription and the selected mode. Both
// calls are tasks: a store may first wait for what decides where its cache lives (the per-user
// store waits for the access record). `load` gives none when nothing is cached, and throws a plain
// error for a malformed cache file and SubscriptionException for a corrupt snapshot inside it;
// either way the caller starts without the cache. `save` replaces the cached entry atomically.
class SubscriptionStore {
public:
    virtual ~SubscriptionStore() = default;
    virtual QCoro::Task<std::optional<StoredSubscription>> load() = 0;
    virtual QCoro::Task<void> save(SubscriptionSnapshot snapshot, std::optional<QString> selectedId) = 0;
};

}  // namespace quil
