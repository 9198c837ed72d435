/*
 * Upgrades the store one version at a time. run reads the stored version, awaits each outstanding
 * step in order and records the new version after each, so an interrupted upgrade resumes at the
 * step that did not finish. The first error ends the run and is returned to the caller.
 */
#include "app/core/preferences/preferences_migration.h"

#include "app/core/logging/logger.h"
#include "app/core/preferences/preferences_version1_migration.h"

#include <QElapsedTimer>

#include <array>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("PreferencesMigration"));
    return instance;
}

using Step = QCoro::Task<Result<Unit, ErrorPtr>> (*)(std::shared_ptr<KeyValueStore>);

// Step i brings the store from version i to version i + 1.
const std::array<Step, PreferencesMigration::kLatestVersion> kSteps{
    [](std::shared_ptr<KeyValueStore> store) { return PreferencesVersion1Migration(std::move(store)).migrate(); },
};

}  // namespace

// A version that is not a non-negative integer cannot have come from a finished migration; it
// counts as the first layout, whose steps are safe to repeat.
qint64 PreferencesMigration::storedVersion(const KeyValueStore& store) {
    const auto stored = store.get(kVersionKey);
    if (!stored) {
        return 0;
    }
    // Matches the integer kind only: a text "1" or a double 1.0 counts as version 0.
    const auto* version = std::get_if<qint64>(&*stored);
    if (!version) {
        logger().warning(QStringLiteral("[%1] holds a %2, counting it as v[0]")
                             .arg(kVersionKey, preferenceKindName(*stored)));
        return 0;
    }
    if (*version < 0) {
        logger().warning(QStringLiteral("[%1] is %2, counting it as v[0]").arg(kVersionKey).arg(*version));
        return 0;
    }
    return *version;
}

QCoro::Task<Result<Unit, ErrorPtr>> PreferencesMigration::run(std::shared_ptr<KeyValueStore> store) {
    const qint64 version = storedVersion(*store);
    if (version == kLatestVersion) {
        logger().debug(QStringLiteral("already using the latest version (v%1)").arg(kLatestVersion));
        co_return unit;
    }
    logger().debug(QStringLiteral("migrating from v[%1] to v[%2]").arg(version).arg(kLatestVersion));
    QElapsedTimer stopwatch;
    stopwatch.start();
    // A store without a version starts at 0, runs kSteps[0] and is marked 1. A version above
    // kLatestVersion skips the loop and keeps its number.
    for (qint64 i = version; i < kLatestVersion; ++i) {
        logger().debug(QStringLiteral("step [%1](v%2)").arg(i).arg(i + 1));
        // kSteps is sized by kLatestVersion, so raising that constant without adding a step leaves
        // a null pointer to be called here.
        if (auto done = co_await kSteps[std::size_t(i)](store); !done) {
            co_return done;
        }
        // Must follow the step's success. If this write itself fails, the next run repeats the
        // step, so steps have to tolerate running again.
        if (auto stored = co_await store->set(kVersionKey, qint64(i + 1)); !stored) {
            co_return stored;
        }
    }
    logger().debug(QStringLiteral("migration took [%1]ms").arg(stopwatch.elapsed()));
    co_return unit;
}

}  // namespace quil
