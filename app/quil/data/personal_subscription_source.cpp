/*
 * Turns one request for the user's profile into a parsed snapshot. The address is checked first,
 * then the session, then the backend is asked, and the text is parsed only once the session has
 * been checked again. Refusals from the backend are carried past the catch block and rethrown as
 * subscription errors.
 */
#include "app/quil/data/personal_subscription_source.h"

#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/access_exception.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/subscription_exception.h"

#include <optional>

namespace quil {
namespace {

const QString kWrongAddress = QStringLiteral("Неверный адрес приложения.");
const QString kNoAccess = QStringLiteral("Сначала активируйте доступ по приглашению.");
const QString kAccessChanged = QStringLiteral("Доступ изменился. Обновите подписку.");

}  // namespace

PersonalSubscriptionSource::PersonalSubscriptionSource(std::shared_ptr<PersonalAccess> access,
                                                       std::shared_ptr<AccessBackend> backend)
    : m_access(std::move(access)), m_backend(std::move(backend)) {}

// The static coroutine takes its own shared pointers, so a fetch in flight keeps the model and
// backend alive even if this source is destroyed.
QCoro::Task<SubscriptionSnapshot> PersonalSubscriptionSource::fetch(QString address, CancellationToken cancelled) {
    return run(m_access, m_backend, std::move(address), std::move(cancelled));
}

QCoro::Task<SubscriptionSnapshot> PersonalSubscriptionSource::run(std::shared_ptr<PersonalAccess> access,
                                                                  std::shared_ptr<AccessBackend> backend,
                                                                  QString address, CancellationToken cancelled) {
    const QString profileUrl = accessApiProfileUrl();
    if (address != profileUrl) {
        throw SubscriptionException(kWrongAddress);
    }
    co_await access->initialize();
    if (!access->holdsSession()) {
        throw SubscriptionException(kNoAccess);
    }
    // A copy, because the model's session may change during the request and the check afterwards
    // needs the user id it was asked with.
    const AccessSession session = *access->session();

    // C++ forbids co_await inside a catch handler, so the error is kept here and the revocation is
    // awaited after it.
    std::optional<AccessException> refused;
    QString text;
    try {
        text = co_await backend->profile(session, std::move(cancelled));
    } catch (const AccessException& error) {
        refused = error;
    }
    if (refused) {
        if (refused->revoked()) {
            co_await access->reportRevoked();
        }
        throw SubscriptionException(refused->message());
    }
    // The text belongs to the session it was asked with; another user's session must not keep it.
    if (!access->holdsSession() || access->session()->userId() != session.userId()) {
        // Only user ids are compared: a text asked for by A is dropped once B holds the session,
        // while a renewed session of A still passes.
        throw SubscriptionException(kAccessChanged);
    }
    co_return parseSubscription(profileUrl, text);
}

}  // namespace quil
