#pragma once

#include "app/quil/data/service_settings.h"
#include "app/quil/data/subscription_exchange.h"
#include "app/quil/data/subscription_source.h"

#include <optional>

namespace quil {

// Fetches the service subscription over HTTPS: the app-API profile URL with the bearer token,
// the access-API profile URL or a subscription link. Redirects are followed only to the same
// subscription; every failure becomes one Russian sentence. The token is fixed at creation and
// never leaves the authorization header.
class HttpSubscriptionSource final : public SubscriptionSource {
public:
    explicit HttpSubscriptionSource(std::optional<QString> token,
                                    HttpClientFactory clients = ServiceSettings::current().clients(),
                                    Scheduler* scheduler = nullptr);

    QCoro::Task<SubscriptionSnapshot> fetch(QString address, CancellationToken cancelled) override;

private:
    static QCoro::Task<SubscriptionSnapshot> run(std::optional<QString> token, HttpClientFactory clients,
                                                 Scheduler* scheduler, QString address, CancellationToken cancelled);

    std::optional<QString> m_token;
    HttpClientFactory m_clients;
    Scheduler* m_scheduler;
};

}  // namespace quil
