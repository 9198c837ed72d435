#pragma once

#include "app/core/time/clock.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quil::host {

// The host's one connection to the privileged helper's socket (frames of
// tunnel-helper/shared/helper_wire.h). Opened on first use and kept: the helper ties the
// client's tunnel session to it, and cleans that session up when it ends. Calls are made on
// the event loop; replies and notices are read on a thread of its own and reach the owner on
// the event loop. The scheduler bounds calls made with a time limit and must outlive the relay.
class HelperRelay : public std::enable_shared_from_this<HelperRelay> {
public:
    // A connected stream to the helper's service, or -1. The product's connects to the
    // helper's socket; tests hand in a relay process.
    using Connector = std::function<int()>;

    struct Notices {
        std::function<void(const QString& sessionId)> workerExited;
        // The connection ended; the helper cleans up whatever the session held. Not sent for a
        // connection the helper refused as busy, which never had a session.
        std::function<void()> helperLost;
    };

    // The failure code of a call the helper refused because it serves another client.
    static constexpr auto kBusyCode = "HELPER_BUSY";

    static std::shared_ptr<HelperRelay> create(Connector connector,
                                               Scheduler& scheduler = SystemClock::instance());
    ~HelperRelay();
    HelperRelay(const HelperRelay&) = delete;
    HelperRelay& operator=(const HelperRelay&) = delete;

    void setNotices(Notices notices);

    // Connects when there is no connection; whether one is open now.
    bool ensureConnected();
    bool isConnected() const;

    // Sends one call and gives its result object. Throws PlatformException "HELPER_UNAVAILABLE"
    // when the helper cannot be reached, "HELPER_BUSY" when it serves another client and so lets
    // this connection go, "HELPER_LOST" when the connection ends first otherwise, and
    // "HELPER_TIMEOUT" when `limit` passes first: the call is then forgotten (not sent at all
    // while the helper has not said it is ready) and a late reply is dropped.
    QCoro::Task<nlohmann::json> call(std::string method, nlohmann::json params,
                                     std::optional<Duration> limit = std::nullopt);

    // Connects to the helper's socket and accepts the peer only when it runs as root.
    static int connectToService(const std::string& socketPath);

private:
    struct Connection;

    HelperRelay(Connector connector, Scheduler& scheduler);
    void connectionEnded(const std::shared_ptr<Connection>& connection);

    Connector m_connector;
    Scheduler& m_scheduler;
    Notices m_notices;
    std::shared_ptr<Connection> m_connection;
};

}  // namespace quil::host
