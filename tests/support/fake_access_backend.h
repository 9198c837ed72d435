#pragma once

#include "app/core/async/shared_future.h"
#include "app/quil/domain/access_backend.h"

#include <deque>
#include <optional>

namespace quil::test {

// An access API the test answers. Each transport-observation upload is recorded with its session
// and events and stays pending until the test answers it, unless the test made every upload fail
// at once (a service out of reach). The other calls are not scripted: they throw StateError.
class FakeAccessBackend final : public AccessBackend {
public:
    struct Upload {
        AccessSession session;
        nlohmann::ordered_json events;
        Completer<std::set<QString>> answer;
    };

    ~FakeAccessBackend() override;

    QCoro::Task<AccessSession> activate(nlohmann::ordered_json claim) override;
    QCoro::Task<AccessStatus> status(AccessSession session, nlohmann::ordered_json device) override;
    QCoro::Task<AccessInvitation> currentInvitation(AccessSession session) override;
    QCoro::Task<AccessInvitation> replaceInvitation(AccessSession session, QString requestId) override;
    QCoro::Task<QString> profile(AccessSession session, CancellationToken cancelled) override;
    QCoro::Task<TelegramProxyLink> telegramProxy(AccessSession session) override;
    QCoro::Task<std::set<QString>> uploadTransportObservations(AccessSession session,
                                                               nlohmann::ordered_json events) override;

    // Every later upload fails at once with `error`; absent makes them pending again.
    void failUploads(std::optional<ErrorPtr> error) { m_failure = std::move(error); }
    // Every upload made so far, the answered ones included, oldest first.
    std::deque<Upload>& uploads() { return m_uploads; }
    // The uploads still waiting for an answer.
    std::size_t pendingUploads() const;
    // Answers the oldest pending upload.
    Upload& nextPending();
    // The "id" values of an upload's events, in order.
    static QStringList idsOf(const Upload& upload);

private:
    std::deque<Upload> m_uploads;
    std::optional<ErrorPtr> m_failure;
};

}  // namespace quil::test
