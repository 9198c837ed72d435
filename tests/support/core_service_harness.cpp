/*
 * Builds a container whose core service runs over a fake core link, a temporary folder and an
 * in-memory store. The constructor joins the test's overrides with the defaults, makes the
 * container on the fake clock and waits for folders and preferences; initCore is a separate step,
 * so a test can arrange the fake first.
 */
#include "tests/support/core_service_harness.h"

#include "app/core/app_info/environment.h"
#include "app/core/directories/app_directories.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "tests/support/async_test_util.h"

namespace quil::test {

std::vector<Override> coreServiceOverrides(const QString& folder, std::shared_ptr<KeyValueStore> store,
                                           std::shared_ptr<CoreLink> core) {
    return {appDirectoriesProvider.overrideWithValue(Directories{folder, folder, folder}),
            sharedPreferencesProvider.overrideWithValue(std::move(store)),
            environmentProvider.overrideWithValue(Environment::prod),
            coreLinkProvider.overrideWithValue(std::move(core))};
}

CoreServiceHarness::CoreServiceHarness(std::vector<Override> extra, QMap<QString, PreferenceValue> stored)
    : store(std::make_shared<InMemoryKeyValueStore>(std::move(stored))) {
    // The container takes the first override of a cell, so the test's own come first.
    auto overrides = std::move(extra);
    auto defaults = coreServiceOverrides(dir.path(), store, core);
    overrides.insert(overrides.end(), std::make_move_iterator(defaults.begin()), std::make_move_iterator(defaults.end()));
    // The container keeps a pointer to clock, which is declared before it and so is destroyed
    // after it.
    container = std::make_unique<Container>(ContainerOptions{.overrides = std::move(overrides), .scheduler = &clock});
    waitReady(container->future(appDirectoriesProvider));
    waitReady(container->future(sharedPreferencesProvider));
}

void CoreServiceHarness::initCore() {
    runTask(service()->init());
}

}  // namespace quil::test
