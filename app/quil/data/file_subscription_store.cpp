/*
 * Keeps a subscription snapshot and the selected id in one JSON file, with separate folders for
 * the service subscription and the imported one. Both stores share readCache and writeCache and
 * differ in their paths, error texts and snapshot type. The snapshot sits in the cache object as
 * an encoded text, so the shared code handles the outer layer without knowing what is inside. A
 * missing file means that nothing is stored, while a damaged one throws.
 */
#include "app/quil/data/file_subscription_store.h"

#include "app/core/error/app_error.h"
#include "app/core/files/atomic_file.h"
#include "app/utils/bounded_json.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

// The outer layer of a cache file. The snapshot is still encoded; each store decodes it with its
// own type.
struct CacheFile {
    // UTF-8, as stored.
    std::string snapshotText;
    // Unset both when the key is missing and when it is null.
    std::optional<QString> selectedId;
};

// Reads the cache object; nullopt for a missing file. A file that is too large or malformed
// raises a plain FormatException with the store's load error text.
std::optional<CacheFile> readCache(const QString& path, const QString& loadError) {
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    // Turns away an oversized file before it is opened or any memory is reserved for it.
    if (file.size() > kMaxSubscriptionCacheBytes) {
        throw FormatException(loadError);
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throwFileSystemError(QStringLiteral("cannot read cache"), path, errno);
    }
    // Read in pieces up to one byte past the cap: a file that grew since its size was taken is
    // still caught, and a small cache costs no cap-sized buffer.
    QByteArray bytes;
    bytes.reserve(file.size());
    while (bytes.size() <= kMaxSubscriptionCacheBytes) {
        // With the buffer exactly at the cap, this asks for 1 byte. If one arrives, the size is
        // cap + 1, which ends the loop and fails the check below; if none does, the file just
        // fits.
        const QByteArray piece = file.read(std::min<qint64>(65'536, kMaxSubscriptionCacheBytes + 1 - bytes.size()));
        if (piece.isEmpty()) {
            break;
        }
        bytes += piece;
    }
    if (bytes.size() > kMaxSubscriptionCacheBytes) {
        throw FormatException(loadError);
    }
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // The cache object is flat; its snapshot, megabytes of text, is decoded once.
    auto parsed = readFlatObject(text);
    // The quick reader may decline a text, so the general parser has the last word before the file
    // counts as malformed.
    if (!parsed) {
        parsed = parseBoundedJson(text, kMaxSubscriptionJsonDepth);
    }
    if (!parsed || !parsed->is_object()) {
        throw FormatException(loadError);
    }
    const auto snapshot = parsed->find("snapshot");
    const auto selectedId = parsed->find("selectedId");
    // An absent key and a null are both valid; a selection of another type, such as a number,
    // makes the whole file invalid.
    const bool noSelection = selectedId == parsed->end() || selectedId->is_null();
    if (snapshot == parsed->end() || !snapshot->is_string() || (!noSelection && !selectedId->is_string())) {
        throw FormatException(loadError);
    }
    CacheFile cache;
    // Moves the text out instead of copying it; the parsed object must not be asked for its
    // snapshot afterwards.
    cache.snapshotText = std::move(snapshot->get_ref<std::string&>());
    if (!noSelection) {
        cache.selectedId = QString::fromStdString(selectedId->get<std::string>());
    }
    return cache;
}

void writeCache(const QString& folder, const QString& fileName, const QString& pendingName,
                const QString& snapshotText, const std::optional<QString>& selectedId) {
    Json object = {{"snapshot", snapshotText.toStdString()}};
    // No selection is written as an explicit null, which readCache reads back as unset.
    object["selectedId"] = selectedId ? Json(selectedId->toStdString()) : Json(nullptr);
    AtomicFile::write(folder + QLatin1Char('/') + fileName, folder + QLatin1Char('/') + pendingName,
                      QByteArray::fromStdString(object.dump()));
}

}  // namespace

FileSubscriptionStore::FileSubscriptionStore(const QString& baseFolder)
    : m_folder(baseFolder + QStringLiteral("/quil-private")) {}

// An exception from loadNow is kept in the task and reaches the caller at co_await.
QCoro::Task<std::optional<StoredSubscription>> FileSubscriptionStore::load() {
    co_return loadNow();
}

QCoro::Task<void> FileSubscriptionStore::save(SubscriptionSnapshot snapshot, std::optional<QString> selectedId) {
    saveNow(snapshot, selectedId);
    co_return;
}

std::optional<StoredSubscription> FileSubscriptionStore::loadNow() const {
    const auto cache = readCache(m_folder + QStringLiteral("/subscription.json"), QStringLiteral("Invalid cache"));
    if (!cache) {
        return std::nullopt;
    }
    // Decodes straight from the stored UTF-8, without a detour through a QString.
    return StoredSubscription{cache->selectedId, SubscriptionSnapshot::decodeUtf8(cache->snapshotText)};
}

void FileSubscriptionStore::saveNow(const SubscriptionSnapshot& snapshot,
                                    const std::optional<QString>& selectedId) const {
    writeCache(m_folder, QStringLiteral("subscription.json"), QStringLiteral("subscription.pending"),
               snapshot.encode(), selectedId);
}

FileExternalSubscriptionStore::FileExternalSubscriptionStore(const QString& baseFolder)
    : m_folder(baseFolder + QStringLiteral("/quil-external-private")) {}

// Returns nullopt for a missing file alone. A broken outer object throws FormatException, a broken
// snapshot inside it SubscriptionException.
std::optional<StoredExternalSubscription> FileExternalSubscriptionStore::load() {
    const auto cache = readCache(m_folder + QStringLiteral("/external-subscription.json"),
                                 QStringLiteral("Invalid external cache"));
    if (!cache) {
        return std::nullopt;
    }
    return StoredExternalSubscription{cache->selectedId,
                                      ExternalSubscriptionSnapshot::decode(QString::fromStdString(cache->snapshotText))};
}

void FileExternalSubscriptionStore::save(const ExternalSubscriptionSnapshot& snapshot,
                                         const std::optional<QString>& selectedId) {
    writeCache(m_folder, QStringLiteral("external-subscription.json"),
               QStringLiteral("external-subscription.pending"), snapshot.encode(), selectedId);
}

void FileExternalSubscriptionStore::clear() {
    const QString path = m_folder + QStringLiteral("/external-subscription.json");
    // A file that is already gone counts as success, so clearing twice is fine. The folder itself
    // stays.
    if (::unlink(path.toUtf8().constData()) != 0 && errno != ENOENT) {
        throwFileSystemError(QStringLiteral("cannot remove cache"), path, errno);
    }
}

}  // namespace quil
