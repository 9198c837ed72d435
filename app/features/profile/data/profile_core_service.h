#pragma once

#include "app/core/utils/result.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <nlohmann/json.hpp>

namespace quil {

// What the profile repository needs of the in-process core: the option document in force, and
// the conversion of a content file into a profile file. Failures are the core service's texts.
// The core service implements it; tests use a fake.
class ProfileCoreService {
public:
    virtual ~ProfileCoreService() = default;

    // Puts the option document (its JSON form) in force in the core.
    virtual QCoro::Task<Result<Unit, QString>> changeOptions(nlohmann::ordered_json options) = 0;
    // Has the core parse the file at `tempPath` and write the result to `configPath`.
    virtual QCoro::Task<Result<Unit, QString>> validateConfigByPath(QString configPath,
                                                                    QString tempPath) = 0;
};

}  // namespace quil
