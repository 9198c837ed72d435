#pragma once

#include "app/quil/data/external_subscription.h"
#include "app/quil/data/subscription_exchange.h"

#include <qcoro/qcorotask.h>

namespace quil {

// Fetches a subscription of another provider that the user imported, over HTTPS. Redirects are
// followed only on the same host and port; every failure becomes one Russian sentence
// (SubscriptionException). `fetch` is virtual so a test can stand in for a provider whose reply
// the controller must refuse.
class HttpExternalSubscriptionSource {
public:
    explicit HttpExternalSubscriptionSource(HttpClientFactory clients = SubscriptionExchange::defaultClients(),
                                            Scheduler* scheduler = nullptr);
    virtual ~HttpExternalSubscriptionSource() = default;

    virtual QCoro::Task<ExternalSubscriptionSnapshot> fetch(QString url, CancellationToken cancelled = {});

private:
    static QCoro::Task<ExternalSubscriptionSnapshot> run(HttpClientFactory clients, Scheduler* scheduler,
                                                         QString url, CancellationToken cancelled);

    HttpClientFactory m_clients;
    Scheduler* m_scheduler;
};

}  // namespace quil
