#pragma once

#include "app/core/utils/result.h"
#include "app/singbox/model/singbox_config_option.h"

#include <qcoro/qcorotask.h>

#include <QString>

namespace quil {

// What the profile repository needs of the in-process core: the option document in force, and
// the conversion of a content file into a profile file. Failures are the core service's texts.
// `NimbrelProfileCore` gives it over the core service; tests use a fake.
class ProfileCoreService {
public:
    virtual ~ProfileCoreService() = default;

    // Puts the option document in force in the core.
    virtual QCoro::Task<Result<Unit, QString>> changeOptions(SingboxConfigOption options) = 0;
    // Has the core parse the file at `tempPath` and write the result to `configPath`.
    virtual QCoro::Task<Result<Unit, QString>> validateConfigByPath(QString configPath,
                                                                    QString tempPath) = 0;
};

}  // namespace quil
