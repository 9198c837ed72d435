/*
 * Keeps preferences in a map and lets chosen writes fail: `set` and `remove` both pass through
 * `admit`, which counts the attempt and may refuse it before the map is touched.
 */
#include "tests/support/in_memory_key_value_store.h"

namespace quil::test {

std::optional<PreferenceValue> InMemoryKeyValueStore::get(const QString& key) const {
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

Result<Unit, ErrorPtr> InMemoryKeyValueStore::admit(const QString& key) {
    ++m_writes;
    // A refused attempt still uses up its number: after `failOnlyWrite(2)` the second write fails
    // and its retry, number 3, succeeds. Counting starts at 1, so a switch at 0 matches nothing.
    if ((m_failFrom > 0 && m_writes >= m_failFrom) || m_writes == m_failOnly) {
        return Failed(ErrorPtr::make(FileSystemException(
            QStringLiteral("injected write failure for \"%1\"").arg(key), QStringLiteral("memory"), 28)));
    }
    return unit;
}

QCoro::Task<Result<Unit, ErrorPtr>> InMemoryKeyValueStore::set(QString key, PreferenceValue value) {
    if (auto admitted = admit(key); !admitted) {
        co_return admitted;
    }
    m_values.insert(key, std::move(value));
    co_return unit;
}

QCoro::Task<Result<Unit, ErrorPtr>> InMemoryKeyValueStore::remove(QString key) {
    if (auto admitted = admit(key); !admitted) {
        co_return admitted;
    }
    m_values.remove(key);
    co_return unit;
}

}  // namespace quil::test
