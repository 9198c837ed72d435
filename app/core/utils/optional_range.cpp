/*
 * Converts integer ranges between their text form and a pair of optional bounds, and stores that
 * text and whole-second durations as JSON values. Parsing splits the text at its dashes and reads
 * each piece as a decimal integer. The JSON reader uses the same parser but accepts an empty text,
 * so a range without bounds can be written and read back.
 */
#include "app/core/utils/optional_range.h"

#include "app/core/error/app_error.h"

#include <QStringList>

namespace quil {

namespace {

int parseInteger(const QString& piece) {
    bool ok = false;
    const int value = piece.toInt(&ok, 10);
    if (!ok) {
        throw FormatException(QStringLiteral("Invalid integer: ") + piece);
    }
    return value;
}

}  // namespace

OptionalRange OptionalRange::parse(const QString& text, bool allowEmpty) {
    // Every dash separates, so a minus sign can't be written: "10-20" gives the bounds 10 and 20,
    // while "-5" splits into "" and "5" and throws on the empty piece.
    const QStringList pieces = text.split(QLatin1Char('-'));
    if (pieces.size() == 1) {
        if (pieces[0].isEmpty() && allowEmpty) {
            return {};
        }
        return {parseInteger(pieces[0]), std::nullopt};
    }
    if (pieces.size() == 2) {
        return {parseInteger(pieces[0]), parseInteger(pieces[1])};
    }
    throw FormatException(QStringLiteral("Invalid range: ") + text);
}

QString OptionalRange::format() const {
    // Absent bounds add no piece, so no dash is left over: 5 and 10 give "5-10", 5 alone gives
    // "5", and no bounds give an empty text.
    QStringList parts;
    if (min) {
        parts << QString::number(*min);
    }
    if (max) {
        parts << QString::number(*max);
    }
    return parts.join(QLatin1Char('-'));
}

nlohmann::ordered_json OptionalRangeJsonConverter::toJson(const OptionalRange& range) {
    return range.format().toStdString();
}

OptionalRange OptionalRangeJsonConverter::fromJson(const nlohmann::ordered_json& json) {
    if (!json.is_string()) {
        throw FormatException(QStringLiteral("range is not a text"));
    }
    return OptionalRange::parse(QString::fromStdString(json.get<std::string>()), true);
}

nlohmann::ordered_json IntervalInSecondsConverter::toJson(std::chrono::milliseconds duration) {
    // 1999 ms is written as 1, not 2, and so reads back as 1000 ms.
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

std::chrono::milliseconds IntervalInSecondsConverter::fromJson(const nlohmann::ordered_json& json) {
    // A number held as floating point, such as 5.0, is refused too.
    if (!json.is_number_integer()) {
        throw FormatException(QStringLiteral("interval is not an integer"));
    }
    return std::chrono::seconds(json.get<std::int64_t>());
}

}  // namespace quil
