/*
 * Loads a JSON-file store from the app's base folder in a coroutine behind a provider, and gives
 * later code the finished store without waiting. Failures on the way, thrown or returned, are
 * logged once and rethrown to whoever awaits the load.
 */
#include "app/core/preferences/shared_preferences_provider.h"

#include "app/core/directories/app_directories.h"
#include "app/core/logging/logger.h"
#include "app/core/preferences/json_file_store.h"

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("preferences"));
    return instance;
}

}  // namespace

QCoro::Task<std::shared_ptr<KeyValueStore>> obtainSharedPreferences(CellRef ref) {
    logger().debug(QStringLiteral("initializing preferences"));
    Result<std::shared_ptr<JsonFileStore>, ErrorPtr> store;
    try {
        const Directories folders = co_await ref.future(appDirectoriesProvider);
        store = JsonFileStore::load(folders.baseDir + QLatin1Char('/') + QLatin1String(kPreferencesFileName));
    } catch (...) {
        // Folds a thrown error, such as one from the folder lookup, into the same result that load
        // returns, so the single check below handles both.
        store = Failed(ErrorPtr::current());
    }
    if (!store) {
        logger().error(QStringLiteral("error initializing preferences"), store.error());
        store.error().rethrow();
    }
    co_return std::move(*store);
}

std::shared_ptr<KeyValueStore> requireLoadedPreferences(const CellRef& ref) {
    const auto loading = ref.future(sharedPreferencesProvider);
    if (!loading.isReady()) {
        throw StateError(QStringLiteral("preferences have not loaded yet"));
    }
    return loading.result();
}

}  // namespace quil
