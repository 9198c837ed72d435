#pragma once

#include "app/core/preferences/key_value_store.h"

#include <memory>

namespace quil {

// Brings the preference store's layout up to date, once per start and before any preference cell
// is made. The version reached is kept under "preferences_version" after each step, so a store
// never runs a step twice and a failed step leaves the version where it was.
class PreferencesMigration {
public:
    static constexpr qint64 kLatestVersion = 1;
    static inline const QString kVersionKey = QStringLiteral("preferences_version");

    explicit PreferencesMigration(std::shared_ptr<KeyValueStore> store) : m_store(std::move(store)) {}

    [[nodiscard]] QCoro::Task<Result<Unit, ErrorPtr>> migrate() const { return run(m_store); }

private:
    // Holds its own reference to the store, so the task may outlive this object.
    static QCoro::Task<Result<Unit, ErrorPtr>> run(std::shared_ptr<KeyValueStore> store);
    static qint64 storedVersion(const KeyValueStore& store);

    std::shared_ptr<KeyValueStore> m_store;
};

}  // namespace quil
