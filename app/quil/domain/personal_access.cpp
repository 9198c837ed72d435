/*
 * Holds the user's access in memory, mirrors it to one stored record and talks to the backend
 * through queued operations. A public call hands its body to operation(); on the chain,
 * runOperation() waits for the restore, runs the body and turns what it throws into a message and
 * a false answer. Bodies that send a claim or a replacement id first store it with save(), which
 * writes the whole record. A failed read or write sets m_storageFailed, and later operations then
 * end at once until retryStorage() has read the record again.
 */
#include "app/quil/domain/personal_access.h"

#include "app/core/logging/logger.h"
#include "app/core/utils/random_id.h"
#include "app/quil/domain/access_exception.h"
#include "app/quil/domain/access_rules.h"

#include <array>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// Besides these sentences only the text of an AccessException reaches message(). Decoding errors
// go to the log, and the user gets the read sentence.
const QString kReadFailed = QStringLiteral("Не удалось прочитать сохранённый доступ. Повторите попытку.");
const QString kWriteFailed = QStringLiteral("Не удалось сохранить доступ на устройстве. Повторите попытку.");
const QString kActivationPending =
    QStringLiteral("Сначала завершите предыдущую активацию — её ответ мог не дойти.");
const QString kGeneralFailure = QStringLiteral("Не удалось связаться с сервером. Попробуйте ещё раз.");
const QString kRevoked = QStringLiteral("Доступ отключён администратором.");

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("PersonalAccess"), LoggerGroup::application);
    return instance;
}

// 43 base64url characters from 32 bytes of the system's secure random source; never a weaker one.
QString claimSecret() {
    return randomUrlSafeToken(32);
}

QString textOf(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

// The text under `key` of `map` when it passes `check`; the reason names only the key.
QString checkedText(const Json& map, const char* key, bool (*check)(const QString&)) {
    const auto found = map.find(key);
    // is_string has to come first, as the check converts the value. A null check accepts any
    // string, as for the claim's name.
    if (found == map.end() || !found->is_string() || (check != nullptr && !check(textOf(*found)))) {
        throw FormatException(QStringLiteral("Invalid access record: %1").arg(QLatin1String(key)));
    }
    return textOf(*found);
}

// A member that may be absent or null counts as none.
const Json* present(const Json& map, const char* key) {
    const auto found = map.find(key);
    return found == map.end() || found->is_null() ? nullptr : &*found;
}

}  // namespace

// Nothing is read here: initialize() or the first operation loads the record. A shared_ptr must
// own the object by then, since both use shared_from_this().
PersonalAccess::PersonalAccess(std::shared_ptr<AccessBackend> backend, NativeAccessStorage storage,
                               DeviceDescription deviceDescription, RevocationCallback onRevoked)
    : m_backend(std::move(backend)),
      m_storage(std::move(storage)),
      m_deviceDescription(std::move(deviceDescription)),
      m_onRevoked(std::move(onRevoked)) {}

PersonalAccess::~PersonalAccess() = default;

bool PersonalAccess::holdsSession() const {
    return m_loaded && !m_storageFailed && !m_revoked && m_session.has_value();
}

bool PersonalAccess::usable() const {
    return holdsSession() && m_session->ready();
}

// The invitation is not part of the record, so after a restart this stays false until a refresh or
// a replacement has fetched one.
bool PersonalAccess::canShare() const {
    return holdsSession() && m_invitation.has_value() && !m_pendingReplace.has_value();
}

// The order of the tests decides. m_loaded comes first because retry() clears it while
// m_storageFailed is still set, and that must read as restoring.
PersonalAccessState PersonalAccess::state() const {
    if (!m_loaded) {
        return PersonalAccessState::restoring;
    }
    if (m_storageFailed) {
        return PersonalAccessState::unreadable;
    }
    if (holdsSession()) {
        return m_session->ready() ? PersonalAccessState::usable : PersonalAccessState::provisioning;
    }
    // Tested before m_revoked: a revoked user who redeems a new invitation has both a claim and
    // m_revoked, and shows as activating until the answer arrives.
    if (m_claim) {
        return PersonalAccessState::activating;
    }
    return m_revoked ? PersonalAccessState::revoked : PersonalAccessState::noAccess;
}

QString PersonalAccess::toString() const {
    // Indexed by the enum's value, so the order must follow PersonalAccessState: noAccess is 2 and
    // gives "no access".
    static const std::array<const char*, 7> kNames = {"restoring",    "unreadable", "no access", "activating",
                                                       "provisioning", "usable",     "revoked"};
    QString text = QStringLiteral("PersonalAccess(") + QLatin1String(kNames[static_cast<std::size_t>(state())]);
    if (m_busy) {
        text += QStringLiteral(", busy");
    }
    if (m_failed) {
        text += QStringLiteral(", failed");
    }
    return text + QLatin1Char(')');
}

// ---- the record ----

PersonalAccess::Stored PersonalAccess::decodeRecord(const Json& record) {
    const auto schema = record.find("schema");
    if (schema == record.end() || !schema->is_number_integer() || schema->get<long long>() != 1) {
        throw FormatException(QStringLiteral("Invalid access record: schema"));
    }
    Stored stored;
    const auto revoked = record.find("revoked");
    if (revoked == record.end() || !revoked->is_boolean()) {
        throw FormatException(QStringLiteral("Invalid access record: revoked"));
    }
    stored.revoked = revoked->get<bool>();
    if (const Json* session = present(record, "session")) {
        if (!session->is_object()) {
            throw FormatException(QStringLiteral("Invalid access record: session"));
        }
        stored.session = AccessSession::decode(*session);
    }
    if (const Json* claim = present(record, "pending_claim")) {
        if (!claim->is_object()) {
            throw FormatException(QStringLiteral("Invalid access record: pending_claim"));
        }
        // These calls matter only for their throws. The claim is then kept as the JSON it was, so
        // a resend carries exactly what was stored.
        checkedText(*claim, "token", &isInviteToken);
        checkedText(*claim, "claim_id", &isAccessId);
        checkedText(*claim, "claim_secret", &isClaimSecret);
        checkedText(*claim, "name", nullptr);
        const auto device = claim->find("device");
        if (device == claim->end() || !device->is_object()) {
            throw FormatException(QStringLiteral("Invalid access record: device"));
        }
        stored.claim = *claim;
    }
    if (const Json* replace = present(record, "pending_replace")) {
        if (!replace->is_string() || !isAccessId(textOf(*replace))) {
            throw FormatException(QStringLiteral("Invalid access record: pending_replace"));
        }
        stored.pendingReplace = textOf(*replace);
    }
    return stored;
}

// Writes each key even with nothing to store: present() reads null as none, while decodeRecord()
// refuses a record whose revoked is not a boolean.
Json PersonalAccess::record() const {
    Json record = Json::object();
    record["schema"] = 1;
    record["session"] = m_session ? m_session->encode() : Json(nullptr);
    record["revoked"] = m_revoked;
    record["pending_claim"] = m_claim ? *m_claim : Json(nullptr);
    record["pending_replace"] = m_pendingReplace ? Json(m_pendingReplace->toStdString()) : Json(nullptr);
    return record;
}

// The flag outlives the failed operation: holdsSession() turns false at once, even with a session
// in memory. Changed members stay until retry() replaces them with what the record holds.
QCoro::Task<void> PersonalAccess::save() {
    ErrorPtr failure;
    try {
        co_await m_storage.save(record());
        co_return;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    m_storageFailed = true;
    logger().warning(QStringLiteral("the access record cannot be written"), failure);
    throw AccessException(kWriteFailed);
}

// ---- restore ----

SharedFuture<void> PersonalAccess::initialize() {
    if (!m_restore) {
        m_restore = SharedFuture<void>::fromTask(restore(shared_from_this()));
    }
    return *m_restore;
}

QCoro::Task<void> PersonalAccess::restore(std::shared_ptr<PersonalAccess> self) {
    ErrorPtr failure;
    Stored stored;
    // Decoding sits inside the try, so a malformed record counts as a failed read. No record at
    // all leaves the default Stored, which gives noAccess.
    try {
        const auto record = co_await self->m_storage.load();
        if (record) {
            stored = decodeRecord(*record);
        }
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // Set on failure too, or state() would report restoring instead of unreadable.
    self->m_loaded = true;
    if (failure) {
        self->m_storageFailed = true;
        self->m_message = kReadFailed;
        logger().warning(QStringLiteral("the access record cannot be read"), failure);
    } else {
        self->m_storageFailed = false;
        self->m_session = std::move(stored.session);
        self->m_revoked = stored.revoked;
        self->m_claim = std::move(stored.claim);
        self->m_pendingReplace = std::move(stored.pendingReplace);
        logger().info(QStringLiteral("access restored: %1").arg(self->toString()));
    }
    self->notifyListeners();
}

SharedFuture<void> PersonalAccess::retryStorage() {
    return SharedFuture<void>::fromTask(retry(shared_from_this()));
}

QCoro::Task<void> PersonalAccess::retry(std::shared_ptr<PersonalAccess> self) {
    // Waiting behind a job of the chain means every operation queued so far has ended.
    co_await self->m_chain.run<void>([]() -> QCoro::Task<void> { co_return; });
    // Of two retries waiting together, the first clears m_loaded; the second then joins that
    // restore instead of resetting everything again.
    if (!self->m_storageFailed || !self->m_loaded || self->isDisposed()) {
        if (self->m_restore) {
            co_await *self->m_restore;
        }
        co_return;
    }
    self->m_loaded = false;
    self->m_session.reset();
    self->m_claim.reset();
    self->m_pendingReplace.reset();
    self->m_invitation.reset();
    self->m_revoked = false;
    self->m_message.reset();
    self->m_failed = false;
    const auto restoring = SharedFuture<void>::fromTask(restore(self));
    // Published before the wait, so an operation starting meanwhile gets this run from
    // initialize() and not the failed one.
    self->m_restore = restoring;
    co_await restoring;
}

// ---- the operation chain ----

SharedFuture<bool> PersonalAccess::operation(const char* name, Body body) {
    // A disposed object answers false without queueing. The job keeps name as a bare pointer, so
    // callers must pass a literal.
    if (isDisposed()) {
        SharedFuture<bool> refused;
        refused.state()->settle(false);
        return refused;
    }
    auto self = shared_from_this();
    return SharedFuture<bool>::fromTask(m_chain.run<bool>(
        [self, name, body = std::move(body)]() { return runOperation(self, name, body); }));
}

QCoro::Task<bool> PersonalAccess::runOperation(std::shared_ptr<PersonalAccess> self, const char* name, Body body) {
    co_await self->initialize();
    // Leaves message and failed untouched, so the read or write sentence stays visible.
    if (self->m_storageFailed || self->isDisposed()) {
        co_return false;
    }
    self->m_busy = true;
    self->m_message.reset();
    self->m_failed = false;
    self->notifyListeners();

    // A catch handler cannot contain co_await, so the error is carried out of it: retire() and
    // save() below must be awaited.
    ErrorPtr failure;
    try {
        co_await body(*self);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (const auto* refused = failure.as<AccessException>()) {
        logger().info(QStringLiteral("access %1 refused: %2").arg(QLatin1String(name), refused->message()));
        self->m_message = refused->message();
        self->m_failed = refused->invitationInvalid() || refused->nameInvalid();
        if (refused->revoked()) {
            co_await self->retire();
        }
        if (self->m_failed && !self->m_session) {
            // The service will never take this claim: the user may now try another invitation.
            self->m_claim.reset();
            // If this write fails, the refusal stays as the message; save() has already logged the
            // failure and set m_storageFailed.
            try {
                co_await self->save();
            } catch (...) {
            }
        }
    } else if (failure) {
        logger().warning(QStringLiteral("access %1 failed").arg(QLatin1String(name)), failure);
        self->m_message = kGeneralFailure;
    }
    self->m_busy = false;
    self->notifyListeners();
    // Also true when the body returned early with nothing to do, as activation() does while a
    // session is held.
    co_return !failure;
}

// Runs inside the operation that met the revocation, so the chain is still occupied: a callback
// awaiting another operation of this object would wait for itself. Members are cleared and
// listeners told before the write, so holdsSession() is already false meanwhile. A failed write
// does not stop the callback.
QCoro::Task<void> PersonalAccess::retire() {
    logger().warning(QStringLiteral("access revoked by the service"));
    m_revoked = true;
    m_session.reset();
    m_invitation.reset();
    m_claim.reset();
    m_pendingReplace.reset();
    notifyListeners();
    try {
        co_await save();
    } catch (...) {
    }
    if (!m_onRevoked) {
        co_return;
    }
    ErrorPtr failure;
    try {
        co_await m_onRevoked();
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        logger().warning(QStringLiteral("the revocation callback failed"), failure);
    }
}

// ---- operations ----

SharedFuture<bool> PersonalAccess::activate(QString link, QString name) {
    return operation("activation", [link = std::move(link), name = std::move(name)](PersonalAccess& access) {
        return access.activation(link, name);
    });
}

SharedFuture<bool> PersonalAccess::synchronize() {
    return operation("synchronization", [](PersonalAccess& access) { return access.synchronization(); });
}

SharedFuture<bool> PersonalAccess::replaceInvitation() {
    return operation("invitation replacement", [](PersonalAccess& access) { return access.replacement(); });
}

SharedFuture<bool> PersonalAccess::refreshInvitation() {
    return operation("invitation refresh", [](PersonalAccess& access) { return access.refresh(); });
}

SharedFuture<void> PersonalAccess::reportRevoked() {
    // Throwing leaves the retiring to runOperation(). The co_return is never reached, but it makes
    // the lambda a coroutine, whose task carries the exception.
    auto handled = operation("revocation report", [](PersonalAccess&) -> QCoro::Task<void> {
        throw AccessException(kRevoked, AccessRejection::revoked);
        co_return;
    });
    // The answer is false in every case, so only the end of the operation is passed on.
    return SharedFuture<void>::fromTask([](SharedFuture<bool> done) -> QCoro::Task<void> {
        co_await done;
    }(std::move(handled)));
}

QCoro::Task<void> PersonalAccess::activation(QString link, QString name) {
    if (m_session && !m_revoked) {
        co_return;
    }
    const QString token = invitationToken(link);
    const QString displayName = accessDisplayName(name);
    // Overwriting the claim would lose the claim_id and secret under which the earlier invitation
    // may already have been redeemed.
    if (m_claim && textOf((*m_claim)["token"]) != token) {
        throw AccessException(kActivationPending);
    }
    if (!m_claim) {
        Json device = co_await m_deviceDescription();
        Json claim = Json::object();
        claim["token"] = token.toStdString();
        claim["name"] = displayName.toStdString();
        claim["claim_id"] = measurementId().toStdString();
        claim["claim_secret"] = claimSecret().toStdString();
        claim["device"] = std::move(device);
        m_claim = std::move(claim);
        // Must finish before the claim is sent: if it throws, nothing has gone out; if the app
        // quits afterwards, the next run finds the same claim_id and secret.
        co_await save();
    }
    co_await finishActivation();
}

// The first write stores the session beside the claim, the second drops the claim. Cut off before
// the first, the stored claim is sent again; cut off between them, the record holds both and
// synchronization() removes the claim.
QCoro::Task<void> PersonalAccess::finishActivation() {
    AccessSession session = co_await m_backend->activate(*m_claim);
    m_session = std::move(session);
    m_revoked = false;
    co_await save();
    m_claim.reset();
    co_await save();
}

QCoro::Task<void> PersonalAccess::synchronization() {
    // An activation finished here goes straight on to the status request in the same call.
    if (m_claim && !m_session) {
        co_await finishActivation();
    }
    if (!m_session || m_revoked) {
        co_return;
    }
    Json device = co_await m_deviceDescription();
    const AccessStatus status = co_await m_backend->status(*m_session, std::move(device));
    if (m_claim) {
        // The session's own write succeeded earlier; only dropping the claim was cut off.
        m_claim.reset();
        co_await save();
    }
    // Writes only on a change: a ready session with a ready status and the same merid skips it. A
    // status that is no longer ready does not trigger an update by itself.
    if ((status.ready && !m_session->ready()) || status.merid != m_session->merid()) {
        m_session = m_session->withStatus(status);
        co_await save();
    }
    if (m_pendingReplace) {
        co_await finishReplacement();
    }
}

QCoro::Task<void> PersonalAccess::replacement() {
    if (!holdsSession()) {
        co_return;
    }
    // Say id A was stored and its answer lost: the next call finds A, skips this block and sends A
    // again.
    if (!m_pendingReplace) {
        m_pendingReplace = measurementId();
        co_await save();
    }
    co_await finishReplacement();
}

QCoro::Task<void> PersonalAccess::refresh() {
    if (!holdsSession()) {
        co_return;
    }
    // Only finishReplacement() clears the pending id short of a retirement or a storage retry, and
    // canShare() stays false until it is gone.
    if (m_pendingReplace) {
        co_await finishReplacement();
        co_return;
    }
    AccessInvitation invitation = co_await m_backend->currentInvitation(*m_session);
    m_invitation = std::move(invitation);
}

// A failed request leaves both members as they were. If the final write fails, the record still
// holds the id, so the same replacement is sent again after retryStorage().
QCoro::Task<void> PersonalAccess::finishReplacement() {
    AccessInvitation invitation = co_await m_backend->replaceInvitation(*m_session, *m_pendingReplace);
    m_invitation = std::move(invitation);
    m_pendingReplace.reset();
    co_await save();
}

}  // namespace quil
