#pragma once

// The support client's shared state and the client of one operation, for the files that
// implement the client's operations. Nothing outside them includes this.

#include "app/quil/data/diagnostics_io.h"

#include "app/core/async/shared_run.h"
#include "app/core/http/exchange_client.h"

#include <QUrl>

#include <memory>
#include <optional>
#include <set>

namespace quil {

class AppLogJournal;

// Shared by the client object and the operations it started. The client slots point at clients
// owned by the running operations; they are set exactly while an operation of that kind runs.
struct HttpDiagnosticsBackend::State {
    std::shared_ptr<MeasurementJournal> journal;
    ProbeUrls probes;
    std::shared_ptr<AppLogJournal> eventJournal;  // none without a journal folder
    std::set<HttpClient*> probeClients;
    SharedRun<void> historySync;
    HttpClient* historyClient = nullptr;
    HttpClient* eventClient = nullptr;
    bool measuring = false;
    QUrl baseUri;
    HttpClient* measurementClient = nullptr;
    HttpClient* reportClient = nullptr;
    bool cancelRequested = false;
    bool disposed = false;
    std::optional<QString> pendingReportKey;
    std::optional<QString> pendingRequestKey;
    Dependencies deps;
};

// The client of one support operation, living in the operation's frame: it marks the
// operation's kind busy through its slot, and on every way out frees the slot, cancels the
// watchdog and closes the client by force. The watchdog and `dispose` close it the same way,
// which fails whatever step is waiting. Without a watchdog the requests' own limits bound it.
class HttpDiagnosticsBackend::OperationClient {
public:
    OperationClient(std::shared_ptr<State> state, HttpClient* State::*slot, Duration watchdog)
        : m_state(std::move(state)),
          m_slot(slot),
          m_client(makeClient(*m_state), *m_state->deps.scheduler, watchdog, CancellationToken()) {
        m_state.get()->*m_slot = &*m_client;
    }
    ~OperationClient() { m_state.get()->*m_slot = nullptr; }
    OperationClient(const OperationClient&) = delete;
    OperationClient& operator=(const OperationClient&) = delete;

    HttpClient& operator*() const { return *m_client; }
    // True once the watchdog has closed the client.
    bool watchdogPassed() const { return m_client.limitPassed(); }

    // A client as every support operation and probe has it.
    static std::unique_ptr<HttpClient> makeClient(const State& state) {
        return state.deps.clients.make(HttpClientOptions{
            .userAgent = kUserAgent,
            .limits = HttpLimits{.connect = kConnectLimit},
            .clock = state.deps.clock,
            .scheduler = state.deps.scheduler,
        });
    }

private:
    std::shared_ptr<State> m_state;
    HttpClient* State::*m_slot;
    ExchangeClient m_client;
};

// What every POST of a support session and every speed request carries to prove the session:
// the csrf as cookie and as header.
HttpHeaders sessionHeaders(const SupportSession& session);

}  // namespace quil
