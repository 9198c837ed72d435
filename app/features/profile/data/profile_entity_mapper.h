#pragma once

#include "app/core/db/profile_entries_companion.h"
#include "app/features/profile/model/profile_entity.h"

namespace quil {

// Turns a profile record into the change records of its row.
class ProfileEntityMapper {
public:
    // Every field of the record's kind; a local record leaves the address, the interval and the
    // subscription columns unnamed.
    static ProfileEntriesCompanion toInsertEntry(const ProfileEntity& profile);
    // The fields a content update recomputes; never `id`, `type`, `active` or `url`.
    static ProfileEntriesCompanion toUpdateEntry(const ProfileEntity& profile);
};

}  // namespace quil
