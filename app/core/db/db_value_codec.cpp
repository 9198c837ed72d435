/*
 * Converts times to ISO text with milliseconds and durations to whole seconds, and back. UTC times
 * end in Z, others in a numeric offset. Reading keeps the instant but not the offset: text with an
 * offset comes back in local time, the rest in UTC.
 */
#include "app/core/db/db_value_codec.h"

#include "app/core/error/app_error.h"

#include <QRegularExpression>

namespace quil {

namespace {

QString twoDigits(int value) {
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}

}  // namespace

QString DbValueCodec::writeDateTime(const QDateTime& time) {
    if (!time.isValid()) {
        throw ArgumentError(QStringLiteral("Cannot store an invalid date and time"));
    }
    if (time.timeSpec() == Qt::UTC) {
        return time.toString(Qt::ISODateWithMs);
    }
    const int offset = time.offsetFromUtc();
    if (offset % 60 != 0) {
        throw ArgumentError(QStringLiteral("Cannot store a UTC offset of %1 seconds").arg(offset));
    }
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // seconds gives 210 minutes, written as -03:30.
    const int minutes = offset < 0 ? -offset / 60 : offset / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral(" ") +
           (offset < 0 ? QStringLiteral("-") : QStringLiteral("+")) + twoDigits(minutes / 60) +
           QStringLiteral(":") + twoDigits(minutes % 60);
}

QDateTime DbValueCodec::readDateTime(const QString& text) {
    static const QRegularExpression offsetPattern(
        QStringLiteral(" ?([+-])(\\d{2})(?::?(\\d{2}))?\\z"));
    QDateTime time;
    const auto match = offsetPattern.match(text);
    if (match.hasMatch()) {
        const int hours = match.captured(2).toInt();
        const int minutes = match.hasCaptured(3) ? match.captured(3).toInt() : 0;
        const int sign = match.captured(1) == QStringLiteral("-") ? -1 : 1;
        time = QDateTime::fromString(text.left(match.capturedStart()), Qt::ISODateWithMs);
        if (time.isValid()) {
            // Setting the offset keeps the clock reading and fixes the instant, so 10:00 with
            // +02:00 means 08:00 UTC; toLocalTime then changes only the presentation.
            time.setOffsetFromUtc(sign * (hours * 3600 + minutes * 60));
            time = time.toLocalTime();
        }
    } else {
        // Without the added Z, Qt would read the text as local time.
        const QString utc = text.endsWith(QLatin1Char('Z')) ? text : text + QLatin1Char('Z');
        time = QDateTime::fromString(utc, Qt::ISODateWithMs);
    }
    if (!time.isValid()) {
        throw FormatException(QStringLiteral("Invalid stored date and time: ") + text);
    }
    return time;
}

// The cast truncates toward zero, so 90.5 seconds is stored as 90.
qint64 DbValueCodec::writeDuration(Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

Duration DbValueCodec::readDuration(qint64 seconds) {
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds));
}

}  // namespace quil
