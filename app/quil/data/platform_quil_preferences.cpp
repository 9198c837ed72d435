/*
 * Reads and writes three preference keys through whichever store the caller passes in. Loads go
 * through `stored`, two of them putting a default on an absent value; saves go through `write`,
 * which turns a refused write into a StateError with a message for that preference.
 */
#include "app/quil/data/platform_quil_preferences.h"

#include "app/core/preferences/preference_value_codec.h"

namespace quil {

namespace {

// Nullopt stands for a missing key; a value that is present goes to the codec, so the callers'
// defaults do not hide one of the wrong kind.
template <typename T>
std::optional<T> stored(const KeyValueStore& store, const QString& key) {
    const auto value = store.get(key);
    if (!value) {
        return std::nullopt;
    }
    return PreferenceValueCodec::fromStored<T>(*value);
}

// The store's failure stays the cause, so the event log shows why the write was refused.
QCoro::Task<void> write(std::shared_ptr<KeyValueStore> store, QString key, PreferenceValue value,
                        QString refusal) {
    // The coroutine holds its own share of the store and its own strings, so they last through the
    // suspension whatever the caller does.
    const auto written = co_await store->set(std::move(key), std::move(value));
    if (!written) {
        throw StateError(std::move(refusal), written.error());
    }
}

}  // namespace

std::optional<QString> PlatformQuilPreferences::loadTransport(const KeyValueStore& store) const {
    return stored<QString>(store, kManualTransportKey);
}

QCoro::Task<void> PlatformQuilPreferences::saveTransport(std::shared_ptr<KeyValueStore> store,
                                                         QString transportId) const {
    // Hands back the task of `write` without being a coroutine itself, so nothing refers to `this`
    // after the call.
    return write(std::move(store), kManualTransportKey, std::move(transportId),
                 QStringLiteral("Transport preference could not be saved"));
}

bool PlatformQuilPreferences::loadAutomaticTransportSelection(const KeyValueStore& store) const {
    return stored<bool>(store, kAutomaticTransportSelectionKey).value_or(true);
}

QCoro::Task<void> PlatformQuilPreferences::saveAutomaticTransportSelection(
    std::shared_ptr<KeyValueStore> store, bool enabled) const {
    return write(std::move(store), kAutomaticTransportSelectionKey, enabled,
                 QStringLiteral("Transport selection preference could not be saved"));
}

bool PlatformQuilPreferences::loadTechnicalModes(const KeyValueStore& store) const {
    return stored<bool>(store, kShowTechnicalModesKey).value_or(false);
}

QCoro::Task<void> PlatformQuilPreferences::saveTechnicalModes(std::shared_ptr<KeyValueStore> store,
                                                              bool shown) const {
    return write(std::move(store), kShowTechnicalModesKey, shown,
                 QStringLiteral("Settings could not be saved"));
}

}  // namespace quil
