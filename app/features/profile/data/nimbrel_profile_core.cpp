/*
 * Forwards the profile repository's calls to the shared core service. The arguments are moved on
 * and the service's own task is returned, so results and failures arrive unchanged.
 */
#include "app/features/profile/data/nimbrel_profile_core.h"

#include "app/nimbrelcore/nimbrel_core_service.h"

namespace quil {

QCoro::Task<Result<Unit, QString>> NimbrelProfileCore::changeOptions(SingboxConfigOption options) {
    return m_service->changeOptions(std::move(options));
}

QCoro::Task<Result<Unit, QString>> NimbrelProfileCore::validateConfigByPath(QString configPath,
                                                                            QString tempPath) {
    return m_service->validateConfigByPath(std::move(configPath), std::move(tempPath));
}

}  // namespace quil
