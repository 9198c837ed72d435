#include "app/quil/data/file_subscription_store.h"

#include "app/core/error/app_error.h"
#include "app/core/files/atomic_file.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <unistd.h>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

struct CacheFile {
    QString snapshotText;
    std::optional<QString> selectedId;
};

// Reads the cache object; nullopt for a missing file. A file that is too large or malformed
// raises a plain FormatException with the store's load error text.
std::optional<CacheFile> readCache(const QString& path, const QString& loadError) {
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    if (file.size() > kMaxSubscriptionCacheBytes) {
        throw FormatException(loadError);
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throwFileSystemError(QStringLiteral("cannot read cache"), path, errno);
    }
    const QByteArray bytes = file.read(kMaxSubscriptionCacheBytes + 1);
    if (bytes.size() > kMaxSubscriptionCacheBytes) {
        throw FormatException(loadError);
    }
    Json object;
    try {
        object = Json::parse(bytes.toStdString());
    } catch (const Json::exception&) {
        throw FormatException(loadError);
    }
    if (!object.is_object() || !object.contains("snapshot") || !object["snapshot"].is_string()) {
        throw FormatException(loadError);
    }
    CacheFile cache;
    cache.snapshotText = QString::fromStdString(object["snapshot"].get<std::string>());
    if (object.contains("selectedId") && !object["selectedId"].is_null()) {
        if (!object["selectedId"].is_string()) {
            throw FormatException(loadError);
        }
        cache.selectedId = QString::fromStdString(object["selectedId"].get<std::string>());
    }
    return cache;
}

void writeCache(const QString& folder, const QString& fileName, const QString& pendingName,
                const QString& snapshotText, const std::optional<QString>& selectedId) {
    Json object = {{"snapshot", snapshotText.toStdString()}};
    object["selectedId"] = selectedId ? Json(selectedId->toStdString()) : Json(nullptr);
    AtomicFile::write(folder + QLatin1Char('/') + fileName, folder + QLatin1Char('/') + pendingName,
                      QByteArray::fromStdString(object.dump()));
}

}  // namespace

FileSubscriptionStore::FileSubscriptionStore(const QString& baseFolder)
    : m_folder(baseFolder + QStringLiteral("/quil-private")) {}

std::optional<StoredSubscription> FileSubscriptionStore::load() {
    const auto cache = readCache(m_folder + QStringLiteral("/subscription.json"), QStringLiteral("Invalid cache"));
    if (!cache) {
        return std::nullopt;
    }
    return StoredSubscription{cache->selectedId, SubscriptionSnapshot::decode(cache->snapshotText)};
}

void FileSubscriptionStore::save(const SubscriptionSnapshot& snapshot, const QString& selectedId) {
    writeCache(m_folder, QStringLiteral("subscription.json"), QStringLiteral("subscription.pending"),
               snapshot.encode(), selectedId);
}

FileExternalSubscriptionStore::FileExternalSubscriptionStore(const QString& baseFolder)
    : m_folder(baseFolder + QStringLiteral("/quil-external-private")) {}

std::optional<StoredExternalSubscription> FileExternalSubscriptionStore::load() {
    const auto cache = readCache(m_folder + QStringLiteral("/external-subscription.json"),
                                 QStringLiteral("Invalid external cache"));
    if (!cache) {
        return std::nullopt;
    }
    return StoredExternalSubscription{cache->selectedId, ExternalSubscriptionSnapshot::decode(cache->snapshotText)};
}

void FileExternalSubscriptionStore::save(const ExternalSubscriptionSnapshot& snapshot,
                                         const std::optional<QString>& selectedId) {
    writeCache(m_folder, QStringLiteral("external-subscription.json"),
               QStringLiteral("external-subscription.pending"), snapshot.encode(), selectedId);
}

void FileExternalSubscriptionStore::clear() {
    const QString path = m_folder + QStringLiteral("/external-subscription.json");
    if (::unlink(path.toUtf8().constData()) != 0 && errno != ENOENT) {
        throwFileSystemError(QStringLiteral("cannot remove cache"), path, errno);
    }
}

}  // namespace quil
