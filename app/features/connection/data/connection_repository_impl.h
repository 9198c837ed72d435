#pragma once

#include "app/core/container/cell_ref.h"
#include "app/core/logging/infra_logger.h"
#include "app/features/connection/data/connection_repository.h"
#include "app/features/profile/data/profile_path_resolver.h"

#include <memory>

namespace quil {

class ConfigOptionRepository;
class NimbrelCoreService;

// The connection repository over the run's core service. `ref` is its own cell's handle: through
// it the WARP consent and the dialogs are reached when an option set needs them.
class ConnectionRepositoryImpl final : public ConnectionRepository,
                                       public InfraLogger,
                                       public std::enable_shared_from_this<ConnectionRepositoryImpl> {
public:
    ConnectionRepositoryImpl(CellRef ref, std::shared_ptr<NimbrelCoreService> core,
                             std::shared_ptr<ConfigOptionRepository> options, ProfilePathResolver paths);

    QCoro::Task<Outcome> setup() override;
    QCoro::Task<Outcome> applyConfigOption(ProfileEntity profile) override;
    QCoro::Task<Outcome> connect(ProfileEntity profile, bool disableMemoryLimit, ConnectOptions options) override;
    QCoro::Task<Outcome> disconnect(std::optional<QString> intentRevision = std::nullopt) override;
    QCoro::Task<Outcome> reconnect(ProfileEntity profile, bool disableMemoryLimit) override;
    Stream<ConnectionStatus> watchConnectionStatus() override;

private:
    // Asks for the WARP terms when needed; throws MissingWarpLicense when refused.
    QCoro::Task<void> requireWarpConsent();

    CellRef m_ref;
    std::shared_ptr<NimbrelCoreService> m_core;
    std::shared_ptr<ConfigOptionRepository> m_options;
    ProfilePathResolver m_paths;
    bool m_setUp = false;
};

}  // namespace quil
