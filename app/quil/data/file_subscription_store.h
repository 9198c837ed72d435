#pragma once

#include "app/quil/data/subscription_store.h"
#include "app/quil/data/subscription_text.h"

namespace quil {

// The private cache of the service subscription: "<base>/quil-private/subscription.json" (0600
// in a 0700 folder), written atomically through "subscription.pending".
class FileSubscriptionStore final : public SubscriptionStore {
public:
    explicit FileSubscriptionStore(const QString& baseFolder);

    // Both finish without waiting: the file is read or written within the call.
    QCoro::Task<std::optional<StoredSubscription>> load() override;
    QCoro::Task<void> save(SubscriptionSnapshot snapshot, std::optional<QString> selectedId) override;

    // The same reads and writes for callers without an event loop (fuzzing, benchmarks).
    std::optional<StoredSubscription> loadNow() const;
    void saveNow(const SubscriptionSnapshot& snapshot, const std::optional<QString>& selectedId) const;

    const QString& folder() const { return m_folder; }

private:
    QString m_folder;
};

// The private cache of the imported external subscription:
// "<base>/quil-external-private/external-subscription.json".
class FileExternalSubscriptionStore {
public:
    explicit FileExternalSubscriptionStore(const QString& baseFolder);

    std::optional<StoredExternalSubscription> load();
    void save(const ExternalSubscriptionSnapshot& snapshot, const std::optional<QString>& selectedId);
    void clear();

    const QString& folder() const { return m_folder; }

private:
    QString m_folder;
};

}  // namespace quil
