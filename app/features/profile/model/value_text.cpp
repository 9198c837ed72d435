/*
 * Gives each kind of field value its text form, one overload per type, for the models' toString()
 * methods.
 */
#include "app/features/profile/model/value_text.h"

namespace quil {

QString valueText(const QString& value) {
    return value;
}

QString valueText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString valueText(qint64 value) {
    return QString::number(value);
}

QString valueText(const QDateTime& value) {
    return value.toString(Qt::ISODateWithMs);
}

QString valueText(Duration value) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(value).count();
    // The sign is taken off first so that no part carries its own minus: -90.5 seconds has
    // magnitude 90500000, 90 whole seconds, and reads "-0:01:30.500000".
    const qint64 magnitude = micros < 0 ? -micros : micros;
    const qint64 seconds = magnitude / 1000000;
    return QStringLiteral("%1%2:%3:%4.%5")
        .arg(micros < 0 ? QStringLiteral("-") : QString())
        .arg(seconds / 3600)
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'))
        .arg(magnitude % 1000000, 6, 10, QLatin1Char('0'));
}

}  // namespace quil
