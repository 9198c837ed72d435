#pragma once

#include "app/core/async/stream.h"
#include "app/core/db/profile_entries_companion.h"
#include "app/core/db/profile_entry.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

namespace quil {

// The stored profile rows as the profile repository uses them. Errors of the database or of a
// row's values are raised by the returned tasks and streams.
class ProfileDataSource {
public:
    virtual ~ProfileDataSource() = default;

    virtual QCoro::Task<std::optional<ProfileEntry>> getById(QString id) = 0;
    // The first row with exactly this name.
    virtual QCoro::Task<std::optional<ProfileEntry>> getByName(QString name) = 0;
    // Stores a new row under a name no other row has; an active one becomes the only active row.
    virtual QCoro::Task<void> insert(ProfileEntriesCompanion entry) = 0;
    // Applies the change record to the row with that id; a missing row is left missing.
    virtual QCoro::Task<void> edit(QString id, ProfileEntriesCompanion entry) = 0;
    // The active row or none, now and after every change that alters it.
    virtual Stream<std::optional<ProfileEntry>> watchActiveProfile() = 0;
};

}  // namespace quil
