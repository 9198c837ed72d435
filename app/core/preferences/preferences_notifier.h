#pragma once

#include "app/core/container/notifier_provider.h"
#include "app/core/preferences/preferences_entry.h"
#include "app/core/preferences/shared_preferences_provider.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

// The cell of one preference: holds the entry's value and changes it only through `update`, after
// the store took the new value. A change of the store by other code is not noticed.
template <typename T, typename S = T>
class PreferencesNotifier : public Notifier<T>, public std::enable_shared_from_this<PreferencesNotifier<T, S>> {
public:
    using Entry = PreferencesEntry<T, S>;

    struct Options {
        // May read other cells; when it yields a value, that value is the default.
        std::function<std::optional<T>(CellRef)> defaultValueFunction;
        typename Entry::MapFrom mapFrom;
        typename Entry::MapTo mapTo;
        typename Entry::Validator validator;
        PreferenceSecrecy secrecy = PreferenceSecrecy::plain;
    };

    explicit PreferencesNotifier(Entry entry) : m_entry(std::move(entry)) {}

    // An always-alive cell named `name` whose notifier binds `key`. The store must have loaded
    // (start-up's "preferences" step) before the cell is first used.
    static NotifierProvider<PreferencesNotifier> create(QString name, QString key, T defaultValue,
                                                        Options options = {}) {
        return NotifierProvider<PreferencesNotifier>(
            std::move(name),
            [key = std::move(key), defaultValue = std::move(defaultValue),
             options = std::move(options)](CellRef ref) {
                auto store = requireLoadedPreferences(ref);
                std::optional<T> computed;
                if (options.defaultValueFunction) {
                    computed = options.defaultValueFunction(ref);
                }
                return std::make_shared<PreferencesNotifier>(
                    Entry(std::move(store), key, computed ? std::move(*computed) : defaultValue,
                          {options.mapFrom, options.mapTo, options.validator, options.secrecy}));
            });
    }

    T build(CellRef) override { return m_entry.read(); }

    const Entry& entry() const { return m_entry; }

    // Writes through the entry; the state changes (and listeners hear of it) only when the store
    // took the value, which the answer tells. An error thrown by the entry's mapTo fails the update.
    QCoro::Task<bool> update(T value) {
        auto self = this->shared_from_this();
        if (!co_await self->m_entry.write(value)) {
            co_return false;
        }
        self->setState(std::move(value));
        co_return true;
    }

private:
    Entry m_entry;
};

}  // namespace quil
