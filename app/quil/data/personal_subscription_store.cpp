/*
 * Maps each load or save to a file store chosen from the session held once the access model is
 * initialized. No file store is kept between calls; one is built for each operation from the base
 * directory and user id. Loading checks the session on both sides of the read, saving only before
 * the write.
 */
#include "app/quil/data/personal_subscription_store.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/access_rules.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/subscription_exception.h"

namespace quil {

PersonalSubscriptionStore::PersonalSubscriptionStore(QString baseDirectory, std::shared_ptr<PersonalAccess> access)
    : m_baseDirectory(std::move(baseDirectory)), m_access(std::move(access)) {}

FileSubscriptionStore PersonalSubscriptionStore::store(const QString& userId) const {
    return storeIn(m_baseDirectory, userId);
}

FileSubscriptionStore PersonalSubscriptionStore::storeIn(const QString& baseDirectory, const QString& userId) {
    // The id becomes a path segment: only the fixed hex form can never climb out of the folder.
    if (!isAccessId(userId)) {
        throw FormatException(QStringLiteral("Invalid owner"));
    }
    // With base "/data" and user id U the folder is "/data/quil-personal/U".
    return FileSubscriptionStore(baseDirectory + QStringLiteral("/quil-personal/") + userId);
}

QCoro::Task<std::optional<StoredSubscription>> PersonalSubscriptionStore::load() {
    // The coroutine gets copies of the directory and the pointer, so it never touches this object
    // after a suspension.
    return runLoad(m_baseDirectory, m_access);
}

QCoro::Task<void> PersonalSubscriptionStore::save(SubscriptionSnapshot snapshot, std::optional<QString> selectedId) {
    return runSave(m_baseDirectory, m_access, std::move(snapshot), std::move(selectedId));
}

QCoro::Task<std::optional<StoredSubscription>> PersonalSubscriptionStore::runLoad(
    QString baseDirectory, std::shared_ptr<PersonalAccess> access) {
    co_await access->initialize();
    if (!access->holdsSession()) {
        co_return std::nullopt;
    }
    const QString userId = access->session()->userId();
    // The temporary file store lives until the whole await expression ends, so it outlasts the
    // read. A malformed user id surfaces here as FormatException, not as an empty cache.
    auto stored = co_await storeIn(baseDirectory, userId).load();
    // The user may have changed during the read; the result is then dropped, so one user's cache
    // is not handed to another.
    if (!access->holdsSession() || access->session()->userId() != userId) {
        co_return std::nullopt;
    }
    co_return stored;
}

QCoro::Task<void> PersonalSubscriptionStore::runSave(QString baseDirectory, std::shared_ptr<PersonalAccess> access,
                                                     SubscriptionSnapshot snapshot,
                                                     std::optional<QString> selectedId) {
    co_await access->initialize();
    if (!access->holdsSession() || snapshot.url != accessApiProfileUrl()) {
        throw SubscriptionException(QStringLiteral("Доступ не подтверждён."));
    }
    // Nothing suspends between the session check and reading the user id, so the folder belongs to
    // the session just checked. A session change during the write does not redirect it.
    co_await storeIn(baseDirectory, access->session()->userId()).save(std::move(snapshot), std::move(selectedId));
}

}  // namespace quil
