#pragma once

#include "app/core/error/app_error.h"
#include "app/core/utils/result.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace quil {

// One stored preference value. The kinds are kept apart: an integer never reads back as a
// floating-point number, nor a text as a boolean, so typed cells can tell a stale value of another
// kind from their own.
using PreferenceValue = std::variant<QString, bool, qint64, double, QStringList>;

// The name of a stored value's kind, for log lines and type errors.
QString preferenceKindName(const PreferenceValue& value);

// The platform key-value preference store: loaded once per process, read synchronously from
// memory, written asynchronously. A failed write leaves both memory and storage as they were.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;

    virtual std::optional<PreferenceValue> get(const QString& key) const = 0;
    virtual QStringList keys() const = 0;

    [[nodiscard]] virtual QCoro::Task<Result<Unit, ErrorPtr>> set(QString key, PreferenceValue value) = 0;
    // Removing a key that is not there succeeds without touching storage.
    [[nodiscard]] virtual QCoro::Task<Result<Unit, ErrorPtr>> remove(QString key) = 0;

    bool contains(const QString& key) const { return get(key).has_value(); }
};

}  // namespace quil
