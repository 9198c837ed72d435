#pragma once

#include "app/core/async/shared_future.h"
#include "app/features/connection/data/connection_repository.h"

#include <deque>
#include <optional>
#include <variant>
#include <vector>

namespace quil::test {

// A connection repository over a pretend tunnel, reporting on its status stream what the core
// service would: a start goes through connecting to connected, a stop through disconnecting to
// disconnected. Like the core service, a start that is no longer current does nothing and
// succeeds, and a start whose `admitReplacement` answers false leaves the tunnel as it is and
// succeeds. Outcomes and holds are scripted per call; every call is recorded. The status stream
// replays the latest status (or failure) to each new listener, from the initial one on (none
// keeps a new listener waiting). Must outlive the streams it gave.
class FakeConnectionRepository final : public ConnectionRepository {
public:
    struct ConnectCall {
        ProfileEntity profile;
        bool disableMemoryLimit = false;
        ConnectOptions options;
    };
    // The next outcome of a call. A completer holds the call until it completes; the call then
    // takes the outcome queued right after the completer, or goes on as unscripted.
    using Step = std::variant<Outcome, Completer<void>>;

    explicit FakeConnectionRepository(std::optional<ConnectionStatus> initial = ConnectionStatus::disconnected());

    QCoro::Task<Outcome> setup() override { co_return unit; }
    QCoro::Task<Outcome> applyConfigOption(ProfileEntity) override { co_return unit; }
    QCoro::Task<Outcome> connect(ProfileEntity profile, bool disableMemoryLimit, ConnectOptions options) override;
    QCoro::Task<Outcome> disconnect(std::optional<QString> intentRevision = std::nullopt) override;
    QCoro::Task<Outcome> reconnect(ProfileEntity, bool) override { co_return unit; }
    Stream<ConnectionStatus> watchConnectionStatus() override;

    // Reports `status` to every listener, now and later.
    void setStatus(const ConnectionStatus& status);
    // The stream fails with `error` for its listeners, now and later, until the next status.
    void failStatus(ErrorPtr error);
    // What new listeners are replayed, telling the present ones nothing.
    void replayStatus(const ConnectionStatus& status) { m_latest = status; }

    std::deque<Step> connectSteps;
    std::deque<Step> disconnectSteps;
    // Whether a successful stop reports disconnected; false leaves the status as it was.
    bool stopReportsDisconnected = true;

    std::vector<ConnectCall> connects;
    std::vector<std::optional<QString>> disconnects;
    // The profiles the pretend tunnel started with, in order.
    std::vector<ProfileEntity> started;

private:
    // Waits out a held step and gives a scripted outcome, if any.
    static QCoro::Task<std::optional<Outcome>> take(std::deque<Step>& steps);

    std::variant<std::monostate, ConnectionStatus, ErrorPtr> m_latest;
    StreamController<ConnectionStatus> m_statuses;
};

}  // namespace quil::test
