#pragma once

#include "app/core/async/cancellation.h"
#include "app/quil/data/subscription_snapshot.h"

#include <qcoro/qcorotask.h>

namespace quil {

// Where the controller gets the service subscription from. Implementations throw only
// SubscriptionException; `cancelled` fires when the caller gives up.
class SubscriptionSource {
public:
    virtual ~SubscriptionSource() = default;
    virtual QCoro::Task<SubscriptionSnapshot> fetch(QString address, CancellationToken cancelled) = 0;
};

}  // namespace quil
