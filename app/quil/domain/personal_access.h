#pragma once

#include "app/core/async/serial_queue.h"
#include "app/core/async/shared_future.h"
#include "app/core/state/change_notifier.h"
#include "app/quil/data/native_access_storage.h"
#include "app/quil/domain/access_backend.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

// Where the user's access stands, as every reader sees it; follows from the model's members.
enum class PersonalAccessState {
    restoring,     // the record is being read
    unreadable,    // the record cannot be read or written: nothing is used until a retry
    noAccess,      // no session, no claim, not revoked
    activating,    // a claim waits for its answer
    provisioning,  // a session is held, the service is still preparing the account
    usable,        // a ready session is held
    revoked,       // the service revoked the access
};

// The user's access to the service: restores the access record at start, redeems an invitation
// into a session, keeps the session's status current, fetches and replaces the user's own
// invitation and retires the access when the service revokes it. It is the only writer of the
// record. Every operation runs on one chain, one after another, after the restore; every change
// of stored data is written before the operation goes on, so an activation or a replacement cut
// off at any point (quit, lost answer, failed write) is finished later with the same
// identifiers. Operations never fail towards their callers: a failure becomes `message` (a
// Russian sentence) and `failed`, and the operation answers false.
//
// Held by a shared_ptr for the whole run (the wiring's cell); running work keeps it alive. Used
// on the app's event loop only. The grant and the claim secret never leave the record, the
// request bodies and the "authorization" header: no log line or text form shows them.
class PersonalAccess final : public ChangeNotifier, public std::enable_shared_from_this<PersonalAccess> {
    Q_OBJECT
public:
    // Gives the description of this device that the service files the claim and status under.
    using DeviceDescription = std::function<QCoro::Task<nlohmann::ordered_json>()>;
    // Runs after the access was retired; its failure is ignored.
    using RevocationCallback = std::function<QCoro::Task<void>()>;

    PersonalAccess(std::shared_ptr<AccessBackend> backend, NativeAccessStorage storage,
                   DeviceDescription deviceDescription, RevocationCallback onRevoked = {});
    ~PersonalAccess() override;

    // The first call starts reading the record; every later call gives that same run (until
    // `retryStorage` starts another). Never fails.
    SharedFuture<void> initialize();

    // Redeems the invitation `link` under the display `name`. Nothing to do while a session is
    // held. The claim is stored before it is sent, and sent again unchanged (first name included)
    // while its answer has not been stored; a claim pending for another invitation refuses.
    SharedFuture<bool> activate(QString link, QString name);
    // Finishes a pending activation, reports this device, takes the session's readiness and tier,
    // and finishes a pending invitation replacement.
    SharedFuture<bool> synchronize();
    // Asks the service for a new invitation of the user's, the old one no longer valid; a request
    // whose answer was lost is sent again with the same request id.
    SharedFuture<bool> replaceInvitation();
    // Reads the user's current invitation, or finishes a pending replacement instead.
    SharedFuture<bool> refreshInvitation();
    // For callers that met a revoked answer outside the chain: retires the access on the chain.
    SharedFuture<void> reportRevoked();
    // Once the chain is idle, reads the record again after it could not be read or written.
    SharedFuture<void> retryStorage();

    bool loaded() const { return m_loaded; }
    bool storageFailed() const { return m_storageFailed; }
    bool revoked() const { return m_revoked; }
    bool busy() const { return m_busy; }
    // The last operation was refused because of its invitation or its name.
    bool failed() const { return m_failed; }
    const std::optional<QString>& message() const { return m_message; }
    const std::optional<AccessSession>& session() const { return m_session; }
    const std::optional<AccessInvitation>& invitation() const { return m_invitation; }
    bool hasPendingClaim() const { return m_claim.has_value(); }

    // Loaded, readable, not revoked, and a session present, ready or not: enough for the personal
    // subscription, the proxy share and the native side's "authorized".
    bool holdsSession() const;
    // Holding a session that is ready: the only state in which the tunnel may be used.
    bool usable() const;
    // A session is held, an invitation is known and no replacement waits for its answer.
    bool canShare() const;
    PersonalAccessState state() const;

    // The state's name only, for logs and the container observer.
    QString toString() const;

private:
    using Body = std::function<QCoro::Task<void>(PersonalAccess&)>;

    // The members the record stores, read from it whole or not at all.
    struct Stored {
        std::optional<AccessSession> session;
        bool revoked = false;
        std::optional<nlohmann::ordered_json> claim;
        std::optional<QString> pendingReplace;
    };
    static Stored decodeRecord(const nlohmann::ordered_json& record);
    nlohmann::ordered_json record() const;

    static QCoro::Task<void> restore(std::shared_ptr<PersonalAccess> self);
    SharedFuture<bool> operation(const char* name, Body body);
    static QCoro::Task<bool> runOperation(std::shared_ptr<PersonalAccess> self, const char* name, Body body);
    static QCoro::Task<void> retry(std::shared_ptr<PersonalAccess> self);

    // Writes the record; on failure marks the storage failed and throws the write sentence.
    QCoro::Task<void> save();
    // Drops everything of the access, stores the revocation and runs the revocation callback.
    QCoro::Task<void> retire();

    QCoro::Task<void> activation(QString link, QString name);
    QCoro::Task<void> synchronization();
    QCoro::Task<void> replacement();
    QCoro::Task<void> refresh();
    QCoro::Task<void> finishActivation();
    QCoro::Task<void> finishReplacement();

    std::shared_ptr<AccessBackend> m_backend;
    NativeAccessStorage m_storage;
    DeviceDescription m_deviceDescription;
    RevocationCallback m_onRevoked;

    std::optional<AccessSession> m_session;
    std::optional<AccessInvitation> m_invitation;
    // {"token", "name", "claim_id", "claim_secret", "device"}: holds the claim secret.
    std::optional<nlohmann::ordered_json> m_claim;
    std::optional<QString> m_pendingReplace;
    bool m_loaded = false;
    bool m_storageFailed = false;
    bool m_revoked = false;
    bool m_busy = false;
    bool m_failed = false;
    std::optional<QString> m_message;

    std::optional<SharedFuture<void>> m_restore;
    SerialQueue m_chain;
};

}  // namespace quil
