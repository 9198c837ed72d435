/*
 * Declares the repository that joins profile records, their content files and the core that checks
 * them. Work on content goes through private static coroutines that are handed a Parts by value,
 * so they read no member of the object that started them. Adding and updating meet in
 * validateAndStore, where a callback writes the record, so one sequence serves both kinds of
 * write. Failures travel back as ProfileFailure values inside the Result.
 */
#pragma once

#include "app/core/error/app_error.h"
#include "app/core/logging/infra_logger.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/profile/data/profile_core_service.h"
#include "app/features/profile/data/profile_data_source.h"
#include "app/features/profile/data/profile_parser.h"
#include "app/features/profile/data/profile_path_resolver.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/features/profile/data/remote_line_expander.h"

#include <functional>
#include <memory>

namespace quil {

// The profile repository over the profile rows, the profile folder and the in-process core.
// Its tasks hold what they use by shared_ptr, so the repository may go while one runs.
class ProfileRepositoryImpl final : public ProfileRepository, public InfraLogger {
public:
    // Copying this is shallow for the shared_ptr members: the copies work on the same data source
    // and core, and keep them alive until the last copy goes.
    struct Parts {
        std::shared_ptr<ProfileDataSource> dao;
        ProfilePathResolver paths;
        std::shared_ptr<ProfileCoreService> core;
        std::shared_ptr<const ConfigOptionRepository> options;
        std::shared_ptr<const ProfileParser> parser;
        std::shared_ptr<const RemoteLineExpander> expander;
    };

    explicit ProfileRepositoryImpl(Parts parts);

    QCoro::Task<Result<Unit, ProfileFailure>> init() override;
    QCoro::Task<Result<std::optional<ProfileEntity>, ProfileFailure>> getById(QString id) override;
    QCoro::Task<Result<QString, ProfileFailure>> getRawConfig(QString id) override;
    Stream<Result<std::optional<ProfileEntity>, ProfileFailure>> watchActiveProfile() override;
    QCoro::Task<Result<Unit, ProfileFailure>> addLocal(
        QString content, std::optional<UserOverride> userOverride) override;
    QCoro::Task<Result<Unit, ProfileFailure>> offlineUpdate(ProfileEntity profile,
                                                            QString content) override;
    QCoro::Task<Result<Unit, ProfileFailure>> validateConfig(
        QString path, QString tempPath, std::optional<QString> profileOverride) override;

private:
    // By-value parameters live in the coroutine's own frame across suspensions. Taking them by
    // reference would leave them dangling once the caller's objects went.
    static QCoro::Task<Result<Unit, ProfileFailure>> addLocalSteps(Parts parts, QString id,
                                                                   QString content,
                                                                   std::optional<UserOverride> userOverride);
    static QCoro::Task<Result<Unit, ProfileFailure>> updateSteps(Parts parts, ProfileEntity stored,
                                                                 ProfileEntity profile,
                                                                 QString content);
    // The steps both content operations end with: the core makes the profile file from the
    // temporary file, then `store` writes the record.
    static QCoro::Task<Result<Unit, ProfileFailure>> validateAndStore(
        Parts parts, QString id, std::optional<QString> profileOverride,
        std::function<QCoro::Task<void>()> store);
    // Static like the steps above: the core stays reachable through the `parts` in this frame,
    // without a live repository.
    static QCoro::Task<Result<Unit, ProfileFailure>> validate(Parts parts, QString path,
                                                              QString tempPath,
                                                              std::optional<QString> profileOverride);

    Parts m_parts;
};

}  // namespace quil
