#pragma once

#include "app/core/async/stream.h"
#include "app/core/utils/result.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/features/profile/model/profile_failure.h"
#include "app/features/profile/model/user_override.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

namespace quil {

// The only writer of profile records and profile files. Each content operation writes the
// content to a temporary file, has the core turn it into the profile file and stores the record
// last, so a refused content leaves the stored record as it was. Content operations on one
// profile must not overlap (they share its temporary file); the connect path runs them one at
// a time.
class ProfileRepository {
public:
    virtual ~ProfileRepository() = default;

    // Creates the profile folder (with its parents) when it is missing.
    virtual QCoro::Task<Result<Unit, ProfileFailure>> init() = 0;
    virtual QCoro::Task<Result<std::optional<ProfileEntity>, ProfileFailure>> getById(QString id) = 0;
    // The whole text of the profile's file; a missing file is `unexpected`.
    virtual QCoro::Task<Result<QString, ProfileFailure>> getRawConfig(QString id) = 0;
    // The active record or none, now and after every change; errors arrive as `unexpected`.
    virtual Stream<Result<std::optional<ProfileEntity>, ProfileFailure>> watchActiveProfile() = 0;
    // Stores the content as a new local profile that becomes the only active one. Every failed
    // step ends as `unexpected` wrapping the step's failure.
    virtual QCoro::Task<Result<Unit, ProfileFailure>> addLocal(
        QString content, std::optional<UserOverride> userOverride) = 0;
    // Replaces the content (and the user override) of the stored profile with the same id.
    // Raises `notFound` when no record of that id and kind is stored.
    virtual QCoro::Task<Result<Unit, ProfileFailure>> offlineUpdate(ProfileEntity profile,
                                                                    QString content) = 0;
    // Puts the options with the profile's override in force in the core, then has the core turn
    // the content at `tempPath` into the profile file at `path`.
    virtual QCoro::Task<Result<Unit, ProfileFailure>> validateConfig(
        QString path, QString tempPath, std::optional<QString> profileOverride) = 0;
};

}  // namespace quil
