/*
 * Serves the current option document with a profile's override applied: the injected reader
 * supplies it, it passes through JSON for the merge, and it is decoded again. An exception on the
 * way becomes a failure value.
 */
#include "app/features/config_option/data/config_option_repository.h"

#include "app/core/container/container.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/config_option/data/config_options.h"
#include "app/features/config_option/data/profile_override.h"

namespace quil {

namespace {

ConfigOptionFailure unexpectedFailure(const ErrorPtr& error) {
    return ConfigOptionFailure::unexpected(error, error->trace());
}

}  // namespace

Result<SingboxConfigOption, ConfigOptionFailure> ConfigOptionRepository::fullOptionsOverrided(
    const std::optional<QString>& profileOverride) const {
    SingboxConfigOption current;
    // The reader runs cells' code and may throw, so it has its own guard ahead of the merge.
    try {
        current = m_getConfigOptions();
    } catch (...) {
        return Failed(unexpectedFailure(ErrorPtr::current()));
    }
    try {
        nlohmann::ordered_json options = current.toJson();
        return SingboxConfigOption::fromJson(applyProfileOverride(options, profileOverride));
    } catch (...) {
        return Failed(unexpectedFailure(ErrorPtr::current()));
    }
}

const Provider<std::shared_ptr<ConfigOptionRepository>> configOptionRepositoryProvider{
    QStringLiteral("configOptionRepositoryProvider"), [](CellRef ref) {
        requireLoadedPreferences(ref);
        // Keeping ref and reading at each call lets one repository follow later option changes
        // without being rebuilt.
        return std::make_shared<ConfigOptionRepository>(
            [ref]() { return ref.read(ConfigOptions::singboxConfigOptions); });
    }};

}  // namespace quil
