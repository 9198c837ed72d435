#pragma once

#include "app/quil/data/file_subscription_store.h"

#include <memory>

namespace quil {

class PersonalAccess;

// The per-user cache of the user's own subscription: the file store in
// "<base>/quil-personal/<user id>", always of the user whose session the access model holds at
// that moment. Another user's cache is never read, written or touched.
class PersonalSubscriptionStore final : public SubscriptionStore {
public:
    PersonalSubscriptionStore(QString baseDirectory, std::shared_ptr<PersonalAccess> access);

    // Waits for the access record; none without a held session, or when the session changed
    // while the cache was read.
    QCoro::Task<std::optional<StoredSubscription>> load() override;
    // Only the profile URL's snapshot, only while a session is held; else SubscriptionException
    // "Доступ не подтверждён.".
    QCoro::Task<void> save(SubscriptionSnapshot snapshot, std::optional<QString> selectedId) override;

    // The file store of `userId`'s folder. The folder comes only from a user id of the id form:
    // anything else throws FormatException "Invalid owner".
    FileSubscriptionStore store(const QString& userId) const;

private:
    static QCoro::Task<std::optional<StoredSubscription>> runLoad(QString baseDirectory,
                                                                  std::shared_ptr<PersonalAccess> access);
    static QCoro::Task<void> runSave(QString baseDirectory, std::shared_ptr<PersonalAccess> access,
                                     SubscriptionSnapshot snapshot, std::optional<QString> selectedId);
    static FileSubscriptionStore storeIn(const QString& baseDirectory, const QString& userId);

    QString m_baseDirectory;
    std::shared_ptr<PersonalAccess> m_access;
};

}  // namespace quil
