/*
 * Ties one HTTP client to a timer and a cancel signal, either of which closes it.
 */
#include "app/core/http/exchange_client.h"

namespace quil {

ExchangeClient::ExchangeClient(std::unique_ptr<HttpClient> client, Scheduler& scheduler,
                               std::optional<Duration> limit, const CancellationToken& cancelled)
    : m_client(std::move(client)) {
    HttpClient* raw = m_client.get();
    if (limit) {
        m_limit = scheduler.singleShot(*limit, [this, raw]() {
            // Set before the close, so code reacting to it sees the reason.
            m_limitPassed = true;
            raw->close();
        });
    }
    m_cancelled = cancelled.onCancel([raw]() { raw->close(); });
}

ExchangeClient::~ExchangeClient() {
    // Both callbacks hold the raw pointer, so they go first.
    m_limit.cancel();
    m_cancelled.reset();
    m_client->close();
}

}  // namespace quil
