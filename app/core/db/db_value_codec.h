#pragma once

#include "app/core/time/clock.h"

#include <QDateTime>
#include <QString>

namespace quil {

// The stored forms of the database's values. Older files were written in exactly these forms,
// so both directions must stay as they are.
class DbValueCodec {
public:
    // A UTC time as ISO-8601 ending in "Z"; any other time as its wall-clock ISO-8601 form,
    // a space and its UTC offset ("2024-05-01T12:00:00.000 +03:00"). Raises ArgumentError for an
    // offset that is not a whole number of minutes, which the text cannot express.
    static QString writeDateTime(const QDateTime& time);
    // A text with a trailing offset is read at that offset and given as local time; any other
    // text is read as UTC. Raises FormatException for a text that is not a date and time.
    static QDateTime readDateTime(const QString& text);

    // Whole seconds, fractions dropped toward zero.
    static qint64 writeDuration(Duration duration);
    static Duration readDuration(qint64 seconds);

    static qint64 writeBool(bool value) { return value ? 1 : 0; }
    // Any number but 0 reads as true, as SQLite's own truth does.
    static bool readBool(qint64 value) { return value != 0; }
};

}  // namespace quil
