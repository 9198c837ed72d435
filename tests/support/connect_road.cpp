#include "tests/support/connect_road.h"

#include "app/core/app_info/app_info.h"
#include "app/core/app_info/environment.h"
#include "app/core/db/db_provider.h"
#include "app/core/directories/app_directories.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/nimbrelcore/core_service_mode_parser.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"
#include "app/quil/data/mode_configuration_builder.h"
#include "app/quil/data/subscription_snapshot.h"
#include "host/native_handlers.h"
#include "tests/support/async_test_util.h"
#include "tests/support/core_interface_link.h"
#include "tests/support/fixtures.h"
#include "tests/support/in_memory_key_value_store.h"
#include "quil_build_paths.h"

namespace quil::test {

ConnectRoad::ConnectRoad(std::vector<Override> overrides)
    : m_loader([]() { return NimbrelCoreNativeLibrary::open(QStringLiteral(NIMBREL_CORE_LIBRARY)); }),
      m_core(std::make_shared<CoreInterfaceMacOS>(m_host, SystemClock::instance(),
                                                  SystemClock::instance(), m_loader, m_rpc)) {
    host::installNativeHandlers(m_host, [this] { return m_sandbox.connect(); }, [] {});
    const QString folder = m_folder.path();
    std::vector<Override> own{
        appDirectoriesProvider.overrideWithValue(Directories{folder, folder, folder}),
        sharedPreferencesProvider.overrideWithValue(std::make_shared<InMemoryKeyValueStore>()),
        appInfoProvider.overrideWithValue(AppInfoEntity{.version = QStringLiteral("1.0")}),
        environmentProvider.overrideWithValue(Environment::prod),
        dbProvider.overrideWithValue(
            std::make_shared<Db>(Db::Options{m_folder.filePath(QStringLiteral("db")), {}, {}})),
        coreLinkProvider.overrideWithValue(std::make_shared<CoreInterfaceLink>(m_core)),
    };
    own.insert(own.end(), std::make_move_iterator(overrides.begin()), std::make_move_iterator(overrides.end()));
    m_container = std::make_unique<Container>(ContainerOptions{.overrides = std::move(own)});
    waitReady(m_container->future(appDirectoriesProvider));
    waitReady(m_container->future(sharedPreferencesProvider));
    runTask(m_container->read(nimbrelCoreServiceProvider)->init());
}

// The container goes first: its cells hold the core interface and the host's channels.
ConnectRoad::~ConnectRoad() {
    m_container.reset();
}

QString ConnectRoad::modeConfiguration() {
    const auto snapshot = parseSubscription(
        appApiProfileUrl(), fixtureText(QStringLiteral("subscriptions/service_full.txt")));
    if (snapshot.modes.empty()) {
        throw StateError(QStringLiteral("the subscription fixture has no modes"));
    }
    m_mode = snapshot.modes.front();
    const ModeConfigurationBuilder builder(m_container->read(modeConfigurationParserProvider));
    return runTask(builder.prepareNativeModeConfiguration(*m_mode));
}

ProfileEntity ConnectRoad::writeActiveProfile(const QString& configuration) {
    auto repository = runTask(prepareProfileRepositoryForConnect(*m_container));
    const UserOverride modeOverride{.version = 1,
                                    .name = m_mode ? m_mode->name() : QString(),
                                    .isAutoUpdateDisable = true,
                                    .enableWarp = false,
                                    .enableFragment = false};
    // As a connect does: a new record when none is active, else the active one's content replaced.
    const auto current = runTask(repository->watchActiveProfile().first());
    const auto written = current && current->has_value()
                             ? runTask(repository->offlineUpdate(**current, configuration))
                             : runTask(repository->addLocal(configuration, modeOverride));
    if (!written) {
        throw StateError(written.error().toString());
    }
    const auto active = runTask(repository->watchActiveProfile().first());
    if (!active || !active->has_value()) {
        throw StateError(QStringLiteral("no active profile after the write"));
    }
    return **active;
}

}  // namespace quil::test
