#pragma once

#include "app/features/profile/data/profile_data_source.h"

#include <memory>

namespace quil {

class Db;

// The profile queries over `profile_entries`. Each read-modify-write runs in one transaction on
// the database worker, so the one-active-row and unique-name rules hold however many callers
// write at once. The tasks touch the object only before their first suspension.
class ProfileDao final : public ProfileDataSource {
public:
    explicit ProfileDao(std::shared_ptr<Db> db);

    QCoro::Task<std::optional<ProfileEntry>> getById(QString id) override;
    QCoro::Task<std::optional<ProfileEntry>> getByName(QString name) override;
    QCoro::Task<void> insert(ProfileEntriesCompanion entry) override;
    QCoro::Task<void> edit(QString id, ProfileEntriesCompanion entry) override;
    Stream<std::optional<ProfileEntry>> watchActiveProfile() override;

private:
    std::shared_ptr<Db> m_db;
};

}  // namespace quil
