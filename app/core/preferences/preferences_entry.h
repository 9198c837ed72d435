#pragma once

#include "app/core/logging/logger.h"
#include "app/core/preferences/key_value_store.h"
#include "app/core/preferences/preference_value_codec.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace quil {

// Whether a preference's values may appear in log lines. A secret one (a licence key) shows only
// that a value was there.
enum class PreferenceSecrecy { plain, secret };

// The binding of one preference key to a typed value: T is the value a cell holds, S the form
// the store keeps when converters are given. Reading never fails and falls back to the default;
// writing refuses invalid values and answers whether the store took the value.
template <typename T, typename S = T>
class PreferencesEntry {
public:
    using MapFrom = std::function<T(const S&)>;
    using MapTo = std::function<S(const T&)>;
    using Validator = std::function<bool(const T&)>;

    struct Options {
        MapFrom mapFrom;
        MapTo mapTo;
        Validator validator;
        PreferenceSecrecy secrecy = PreferenceSecrecy::plain;
    };

    PreferencesEntry(std::shared_ptr<KeyValueStore> store, QString key, T defaultValue,
                     Options options = {})
        : m_store(std::move(store)),
          m_key(std::move(key)),
          m_defaultValue(std::move(defaultValue)),
          m_options(std::move(options)) {}

    const QString& key() const { return m_key; }
    const T& defaultValue() const { return m_defaultValue; }
    const std::shared_ptr<KeyValueStore>& store() const { return m_store; }

    T read() const {
        try {
            const auto stored = m_store->get(m_key);
            if (!stored) {
                return m_defaultValue;
            }
            T value = m_options.mapFrom
                          ? m_options.mapFrom(PreferenceValueCodec::fromStored<S>(*stored))
                          : PreferenceValueCodec::fromStored<T>(*stored);
            // A rejected value is an ordinary outcome (an older build's range), not worth a line.
            if (m_options.validator && !m_options.validator(value)) {
                return m_defaultValue;
            }
            return value;
        } catch (...) {
            const ErrorPtr error = ErrorPtr::current();
            logger().warning(QStringLiteral("error getting preference[%1]: %2").arg(m_key, error->toString()),
                             error, error->trace());
            return m_defaultValue;
        }
    }

    // An error thrown by mapTo is the caller's fault and fails the write; every other failure is
    // logged and answered with false.
    QCoro::Task<bool> write(T value) const {
        const auto store = m_store;
        const QString key = m_key;
        const Options options = m_options;
        const Logger& log = logger();

        QString storedText;
        std::optional<PreferenceValue> stored;
        if (options.mapTo) {
            const S mapped = options.mapTo(value);
            storedText = shown(mapped, options.secrecy);
            stored = PreferenceValueCodec::toStored(mapped);
        } else {
            storedText = shown(value, options.secrecy);
            stored = PreferenceValueCodec::toStored(value);
        }
        const QString typeName = PreferenceValueCodec::typeName<T>();
        log.debug(QStringLiteral("updating preference [%1](%2) to [%3]").arg(key, typeName, storedText));

        ErrorPtr failure;
        try {
            if (options.validator && !options.validator(value)) {
                log.warning(QStringLiteral("invalid value [%1] for preference [%2](%3)")
                                .arg(shown(value, options.secrecy), key, typeName));
                co_return false;
            }
            if (!stored) {
                throw FormatException(QStringLiteral("Invalid Type"));
            }
        } catch (...) {
            failure = ErrorPtr::current();
        }
        if (!failure) {
            auto written = co_await store->set(key, std::move(*stored));
            if (written) {
                co_return true;
            }
            failure = written.error();
        }
        log.warning(QStringLiteral("error updating preference[%1]: %2").arg(key, failure->toString()), failure,
                    failure->trace());
        co_return false;
    }

    // Named after the class and its type arguments, like "PreferencesEntry<bool, bool>".
    static const Logger& logger() {
        static const Logger& instance = Logger::get(
            QStringLiteral("PreferencesEntry<%1, %2>")
                .arg(PreferenceValueCodec::typeName<T>(), PreferenceValueCodec::typeName<S>()),
            LoggerGroup::infrastructure);
        return instance;
    }

private:
    template <typename V>
    static QString shown(const V& value, PreferenceSecrecy secrecy) {
        return secrecy == PreferenceSecrecy::secret ? QStringLiteral("<redacted>")
                                                    : PreferenceValueCodec::describe(value);
    }

    std::shared_ptr<KeyValueStore> m_store;
    QString m_key;
    T m_defaultValue;
    Options m_options;
};

}  // namespace quil
