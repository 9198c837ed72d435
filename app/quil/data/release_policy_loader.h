#pragma once

#include "app/core/http/http_client_factory.h"
#include "app/core/time/clock.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

namespace quil {

// Fetches the service's release policy document, the loader of AppleReleasePolicy. It fetches
// one link only, the policy of this app's platform below the access API, over HTTPS; each fetch
// makes its own client from the service's factory (10 s to connect), limits the whole exchange
// to 15 s on the injected scheduler and closes the client by force however the exchange ends.
// The GET carries no grant and no user agent, follows no redirect and reads at most 32768 bytes
// of a 200 answer. A cheap value: copies share nothing but the factory and the scheduler, which
// must outlive every fetch.
class ReleasePolicyLoader {
public:
    static constexpr std::size_t kMostDocumentBytes = 32'768;
    static constexpr Duration kConnectLimit = std::chrono::seconds(10);
    static constexpr Duration kExchangeLimit = std::chrono::seconds(15);

    ReleasePolicyLoader(HttpClientFactory clients, Scheduler& scheduler = SystemClock::instance());

    // The policy's link on the service origin in force.
    static QString endpoint();

    // The document as a JSON object. Fails with FormatException "Invalid Apple release endpoint"
    // for any other link than `endpoint()` (nothing is sent), HttpException "iOS publication
    // unavailable" for a status other than 200, "iOS publication too large" as soon as more than
    // 32768 bytes have arrived, FormatException "Invalid iOS publication" for a body that is not
    // strict UTF-8 holding a JSON object, and the client's own errors.
    QCoro::Task<nlohmann::ordered_json> operator()(QString link) const;

private:
    static QCoro::Task<nlohmann::ordered_json> fetch(HttpClientFactory clients, Scheduler* scheduler, QString link);

    HttpClientFactory m_clients;
    Scheduler* m_scheduler;
};

}  // namespace quil
