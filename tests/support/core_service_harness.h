#pragma once

#include "app/core/container/container.h"
#include "app/core/preferences/key_value_store.h"
#include "app/nimbrelcore/nimbrel_core_service.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_core_link.h"
#include "tests/support/in_memory_key_value_store.h"

#include <QMap>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace quil::test {

// What the core service needs in a container: the folders (all `folder`), the loaded `store`,
// the production environment and `core` in place of the platform's core interface.
std::vector<Override> coreServiceOverrides(const QString& folder, std::shared_ptr<KeyValueStore> store,
                                           std::shared_ptr<CoreLink> core);

// A container over a fake core link, a temporary folder and an in-memory store, made with
// `extra` overrides (which win) and `coreServiceOverrides`, with folders and preferences loaded.
// Tests that listen to its cells cancel their subscriptions before it goes (declare them after).
class CoreServiceHarness {
public:
    explicit CoreServiceHarness(std::vector<Override> extra = {}, QMap<QString, PreferenceValue> stored = {});

    std::shared_ptr<NimbrelCoreService> service() { return container->read(nimbrelCoreServiceProvider); }
    // Runs the in-process core's set-up, as start-up does.
    void initCore();

    FakeClock clock;
    QTemporaryDir dir;
    std::shared_ptr<InMemoryKeyValueStore> store;
    std::shared_ptr<FakeCoreLink> core = std::make_shared<FakeCoreLink>(&clock);
    std::unique_ptr<Container> container;
};

}  // namespace quil::test
