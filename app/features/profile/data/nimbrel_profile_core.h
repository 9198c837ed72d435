#pragma once

#include "app/features/profile/data/profile_core_service.h"

#include <memory>

namespace quil {

class NimbrelCoreService;

// The profile repository's view of the core service: the same calls, nothing added.
class NimbrelProfileCore final : public ProfileCoreService {
public:
    explicit NimbrelProfileCore(std::shared_ptr<NimbrelCoreService> service)
        : m_service(std::move(service)) {}

    QCoro::Task<Result<Unit, QString>> changeOptions(SingboxConfigOption options) override;
    QCoro::Task<Result<Unit, QString>> validateConfigByPath(QString configPath,
                                                            QString tempPath) override;

private:
    std::shared_ptr<NimbrelCoreService> m_service;
};

}  // namespace quil
