/*
 * Collects "field: value" pieces and joins them behind the record's name in toString. The typed
 * overloads and addSecret turn their value into a QString and pass it to the QString overload, the
 * one place that appends, so fields appear in call order.
 */
#pragma once

#include "app/core/utils/optional_range.h"
#include "app/singbox/model/option_enum.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace quil {

// Builds the log form of an option record: "Name(field: value, field: value)".
class OptionText {
public:
    explicit OptionText(const char* name) : m_name(QString::fromLatin1(name)) {}

    OptionText& add(const char* field, const QString& value) {
        m_fields << QString::fromLatin1(field) + QStringLiteral(": ") + value;
        return *this;
    }
    // Without this overload a string literal would pick the bool one, since pointer to bool is a
    // built-in conversion and beats the conversion to QString.
    OptionText& add(const char* field, const char* value) { return add(field, QString::fromUtf8(value)); }
    OptionText& add(const char* field, bool value) {
        return add(field, value ? QStringLiteral("true") : QStringLiteral("false"));
    }
    OptionText& add(const char* field, int value) { return add(field, QString::number(value)); }
    OptionText& add(const char* field, const std::optional<QString>& value) {
        return add(field, value ? *value : QStringLiteral("null"));
    }
    OptionText& add(const char* field, const OptionalRange& value) { return add(field, value.format()); }
    OptionText& add(const char* field, std::chrono::milliseconds value) {
        // The double keeps fractions of a second: 1500 ms prints as "1.5s" and 600000 ms as
        // "600s".
        return add(field, QString::number(std::chrono::duration<double>(value).count()) + u's');
    }
    template <OptionEnum E>
    OptionText& add(const char* field, E value) {
        return add(field, enumText(value));
    }
    // Shows only whether a secret is set, never the secret.
    OptionText& addSecret(const char* field, const QString& value) {
        // An unset secret leaves nothing after the colon.
        return add(field, value.isEmpty() ? QString() : QStringLiteral("<redacted>"));
    }

    QString toString() const {
        return m_name + QLatin1Char('(') + m_fields.join(QStringLiteral(", ")) + QLatin1Char(')');
    }

private:
    QString m_name;
    QStringList m_fields;
};

}  // namespace quil
