#pragma once

#include "app/core/async/cancellation.h"
#include "app/core/http/http_client.h"
#include "app/core/time/clock.h"

#include <memory>
#include <optional>

namespace quil {

// The HTTP client of one exchange, made for it alone and closed by force when the exchange's
// whole-time limit passes or the caller's cancel signal fires, so the step in flight fails at
// once wherever it stands (connecting, waiting for the head, reading the body). Destroying it
// cancels the limit, stops listening to the signal and closes the client. Lives in the
// exchange's coroutine frame, on the app's event loop; the scheduler must outlive it.
class ExchangeClient {
public:
    // Without a `limit`, only the cancel signal and the end of the exchange close the client: its
    // requests' own step limits bound it.
    ExchangeClient(std::unique_ptr<HttpClient> client, Scheduler& scheduler,
                   std::optional<Duration> limit, const CancellationToken& cancelled);
    ~ExchangeClient();
    ExchangeClient(const ExchangeClient&) = delete;
    ExchangeClient& operator=(const ExchangeClient&) = delete;

    HttpClient& operator*() const { return *m_client; }
    HttpClient* operator->() const { return m_client.get(); }

    // True once the whole-time limit has passed and closed the client, so a caller can tell its
    // own time-out from a close by the cancel signal.
    bool limitPassed() const { return m_limitPassed; }

private:
    std::unique_ptr<HttpClient> m_client;
    Timer m_limit;
    bool m_limitPassed = false;
    CancellationToken::Registration m_cancelled;
};

}  // namespace quil
