#pragma once

#include "app/core/preferences/key_value_store.h"

#include <QMap>

namespace quil::test {

// A preference store in memory with switches that make writes fail, for the paths a disk or a
// platform store reaches only rarely. Writes and removals are counted together, from 1.
class InMemoryKeyValueStore final : public KeyValueStore {
public:
    InMemoryKeyValueStore() = default;
    explicit InMemoryKeyValueStore(QMap<QString, PreferenceValue> values) : m_values(std::move(values)) {}

    std::optional<PreferenceValue> get(const QString& key) const override;
    QStringList keys() const override { return m_values.keys(); }
    QCoro::Task<Result<Unit, ErrorPtr>> set(QString key, PreferenceValue value) override;
    QCoro::Task<Result<Unit, ErrorPtr>> remove(QString key) override;

    // Makes the write numbered `writeNumber` and every later one fail (1 = the next write if
    // nothing was written yet); 0 turns failures off.
    void failWritesFrom(int writeNumber) { m_failFrom = writeNumber; }
    // Makes every following write fail.
    void failAllWrites() { m_failFrom = m_writes + 1; }
    // Makes only the write numbered `writeNumber` fail; 0 turns it off.
    void failOnlyWrite(int writeNumber) { m_failOnly = writeNumber; }

    int writes() const { return m_writes; }
    const QMap<QString, PreferenceValue>& values() const { return m_values; }

private:
    Result<Unit, ErrorPtr> admit(const QString& key);

    QMap<QString, PreferenceValue> m_values;
    int m_writes = 0;
    int m_failFrom = 0;
    int m_failOnly = 0;
};

}  // namespace quil::test
