#include "app/core/preferences/shared_preferences_provider.h"

#include "app/core/logging/logger.h"
#include "app/core/preferences/json_file_store.h"

#include <QStandardPaths>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("preferences"));
    return instance;
}

}  // namespace

QString sharedPreferencesPath() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty()) {
        throw FileSystemException(QStringLiteral("no application-support folder"), folder, std::nullopt);
    }
    return folder + QStringLiteral("/preferences.json");
}

QCoro::Task<std::shared_ptr<KeyValueStore>> obtainSharedPreferences(CellRef) {
    logger().debug(QStringLiteral("initializing preferences"));
    Result<std::shared_ptr<JsonFileStore>, ErrorPtr> store;
    try {
        store = JsonFileStore::load(sharedPreferencesPath());
    } catch (...) {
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
