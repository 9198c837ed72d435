#pragma once

#include "app/core/preferences/key_value_store.h"

#include <memory>

namespace quil {

// The step from the first store layout to version 1: renames old mode texts to the ones the core
// options understand, moves the DNS strategy and port keys to their new names and drops keys of
// features that no longer exist. A key holding a value of another kind than this step expects is
// treated as absent (removed with a warning), so a stale value can never block start-up for good.
class PreferencesVersion1Migration {
public:
    explicit PreferencesVersion1Migration(std::shared_ptr<KeyValueStore> store) : m_store(std::move(store)) {}

    // Fails only when the store refuses a write; what was rewritten before that stays.
    [[nodiscard]] QCoro::Task<Result<Unit, ErrorPtr>> migrate() const { return run(m_store); }

private:
    // Holds its own reference to the store, so the task may outlive this object.
    static QCoro::Task<Result<Unit, ErrorPtr>> run(std::shared_ptr<KeyValueStore> store);

    std::shared_ptr<KeyValueStore> m_store;
};

}  // namespace quil
