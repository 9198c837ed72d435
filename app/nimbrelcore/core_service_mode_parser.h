#pragma once

#include "app/core/container/container.h"
#include "app/core/container/provider.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"
#include "app/quil/data/mode_configuration_parser.h"

#include <memory>

namespace quil {

// The mode configuration builder's parser in the app: the one core service, which owns the
// recovery retry and the failure wording.
class CoreServiceModeParser final : public ModeConfigurationParser {
public:
    explicit CoreServiceModeParser(std::shared_ptr<NimbrelCoreService> service) : m_service(std::move(service)) {}

    QCoro::Task<QString> parseModeConfiguration(QString link) override {
        auto service = m_service;
        auto parsed = service->parseModeConfiguration(std::move(link));
        co_return co_await std::move(parsed);
    }

private:
    std::shared_ptr<NimbrelCoreService> m_service;
};

inline const Provider<std::shared_ptr<ModeConfigurationParser>> modeConfigurationParserProvider{
    "modeConfigurationParserProvider", [](CellRef ref) -> std::shared_ptr<ModeConfigurationParser> {
        return std::make_shared<CoreServiceModeParser>(ref.watch(nimbrelCoreServiceProvider));
    }};

// The in-process core's configuration text for one link, through the run's parser.
inline QCoro::Task<QString> parseNativeModeUri(Container& container, QString link) {
    const auto parser = container.read(modeConfigurationParserProvider);
    auto parsed = parser->parseModeConfiguration(std::move(link));
    co_return co_await std::move(parsed);
}

}  // namespace quil
