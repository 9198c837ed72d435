#pragma once

#include "app/core/preferences/key_value_store.h"

#include <QMap>

#include <memory>

namespace quil {

// The preference store of the Linux build: one private JSON file (mode 0600 in a 0700 folder)
// that keeps each kind in its own group, so an integer stays an integer and 1060.0 stays a
// floating-point number across a restart. Every change rewrites the file atomically before memory
// changes, so what a reader sees is always what is on disk.
//
// Writes run to their end without suspending, so two writes on the event loop never interleave.
class JsonFileStore final : public KeyValueStore {
public:
    // A missing file is an empty store. An unreadable or malformed file is an error: the file is
    // left untouched so nothing the user set is thrown away.
    [[nodiscard]] static Result<std::shared_ptr<JsonFileStore>, ErrorPtr> load(const QString& path);

    std::optional<PreferenceValue> get(const QString& key) const override;
    QStringList keys() const override;
    QCoro::Task<Result<Unit, ErrorPtr>> set(QString key, PreferenceValue value) override;
    QCoro::Task<Result<Unit, ErrorPtr>> remove(QString key) override;

    const QString& path() const { return m_path; }

    // The file's size limit; preferences are small, so anything larger is not ours.
    static constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

private:
    using Values = QMap<QString, PreferenceValue>;

    JsonFileStore(QString path, Values values);
    Result<Unit, ErrorPtr> persist(const Values& values) const;

    QString m_path;
    Values m_values;
};

}  // namespace quil
