#pragma once

#include "app/core/time/clock.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace quil {

// Text forms of field values inside the profile model's log texts; an absent value is "null".
QString valueText(const QString& value);
QString valueText(bool value);
QString valueText(qint64 value);
QString valueText(const QDateTime& value);
// "H:MM:SS.ffffff", hours unbounded.
QString valueText(Duration value);

template <typename T>
QString valueText(const std::optional<T>& value) {
    return value ? valueText(*value) : QStringLiteral("null");
}

}  // namespace quil
