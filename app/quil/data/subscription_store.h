#pragma once

#include "app/quil/data/external_subscription.h"
#include "app/quil/data/subscription_snapshot.h"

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

// Where the controller keeps the last good service subscription and the selected mode.
// `load` throws a plain error for a malformed cache file and SubscriptionException for a corrupt
// snapshot inside it; either way the caller starts without the cache.
class SubscriptionStore {
public:
    virtual ~SubscriptionStore() = default;
    virtual std::optional<StoredSubscription> load() = 0;
    virtual void save(const SubscriptionSnapshot& snapshot, const QString& selectedId) = 0;
};

}  // namespace quil
