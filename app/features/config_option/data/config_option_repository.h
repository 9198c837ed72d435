#pragma once

#include "app/core/container/provider.h"
#include "app/core/utils/result.h"
#include "app/features/config_option/model/config_option_failure.h"
#include "app/singbox/model/singbox_config_option.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

// Hands the current option document, merged with a profile's override, to the connection and
// profile layers. Reads the registry's document afresh at every call.
class ConfigOptionRepository {
public:
    using OptionsReader = std::function<SingboxConfigOption()>;

    explicit ConfigOptionRepository(OptionsReader getConfigOptions)
        : m_getConfigOptions(std::move(getConfigOptions)) {}

    // Never throws: any error reading, merging or decoding becomes `unexpected` with that error
    // and its trace.
    [[nodiscard]] Result<SingboxConfigOption, ConfigOptionFailure> fullOptionsOverrided(
        const std::optional<QString>& profileOverride) const;

private:
    OptionsReader m_getConfigOptions;
};

// Requires the preference store to have loaded; fails with the store's error otherwise.
extern const Provider<std::shared_ptr<ConfigOptionRepository>> configOptionRepositoryProvider;

}  // namespace quil
