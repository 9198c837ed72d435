#pragma once

#include "app/core/db/profile_entry.h"
#include "app/features/profile/model/profile_entity.h"

namespace quil {

// Reads a stored row back as a profile record.
class ProfileEntryMapper {
public:
    // Raises FormatException for a row that cannot be a record: a remote row without an address,
    // a header text that is not a JSON object, a user override that does not decode.
    static ProfileEntity toEntity(const ProfileEntry& row);
};

}  // namespace quil
