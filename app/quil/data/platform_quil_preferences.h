#pragma once

#include "app/core/preferences/key_value_store.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <memory>
#include <optional>

namespace quil {

// The connection controller's three choices that outlive a run, kept in the platform preference
// store: the manual transport, automatic transport selection, and whether technical modes are
// shown. Holds nothing: every operation is handed the loaded store (`requireLoadedPreferences`),
// so the one instance the controller keeps never goes stale and never touches itself after a
// write suspends.
//
// Values are neither validated nor defended here; the controller owns the fallbacks. A stored
// value of another kind under one of these keys is a TypeError, a write the store refuses a
// StateError carrying the store's failure as its cause.
class PlatformQuilPreferences {
public:
    static inline const QString kManualTransportKey = QStringLiteral("quil.manualTransport");
    static inline const QString kAutomaticTransportSelectionKey =
        QStringLiteral("quil.automaticTransportSelection");
    static inline const QString kShowTechnicalModesKey = QStringLiteral("quil.showTechnicalModes");

    // None when nothing is stored.
    std::optional<QString> loadTransport(const KeyValueStore& store) const;
    QCoro::Task<void> saveTransport(std::shared_ptr<KeyValueStore> store,
                                    QString transportId) const;

    // True when nothing is stored.
    bool loadAutomaticTransportSelection(const KeyValueStore& store) const;
    QCoro::Task<void> saveAutomaticTransportSelection(std::shared_ptr<KeyValueStore> store,
                                                      bool enabled) const;

    // False when nothing is stored.
    bool loadTechnicalModes(const KeyValueStore& store) const;
    QCoro::Task<void> saveTechnicalModes(std::shared_ptr<KeyValueStore> store, bool shown) const;
};

}  // namespace quil
