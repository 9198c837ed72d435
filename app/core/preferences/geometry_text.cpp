/*
 * Converts points and sizes to and from text holding two numbers joined by a comma. Both types
 * share this form, so the text alone does not tell a point from a size.
 */
#include "app/core/preferences/geometry_text.h"

#include "app/core/error/app_error.h"
#include "app/core/preferences/preference_value_codec.h"

#include <QStringList>

#include <cmath>

namespace quil {

namespace {

QString joinPair(double first, double second) {
    return PreferenceValueCodec::formatDouble(first) + QLatin1Char(',') + PreferenceValueCodec::formatDouble(second);
}

double parseNumber(const QString& piece, const QString& text) {
    bool ok = false;
    const double value = piece.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        throw FormatException(QStringLiteral("not a pair of numbers: \"%1\"").arg(text));
    }
    return value;
}

}  // namespace

std::pair<double, double> GeometryText::parsePair(const QString& text) {
    const QStringList pieces = text.split(QLatin1Char(','));
    // Only the first two pieces are read: "10,20,30" gives 10 and 20. "10" is refused here, and
    // "10," in parseNumber, as its second piece is empty.
    if (pieces.size() < 2) {
        throw FormatException(QStringLiteral("not a pair of numbers: \"%1\"").arg(text));
    }
    return {parseNumber(pieces[0], text), parseNumber(pieces[1], text)};
}

QString GeometryText::fromPoint(const QPointF& point) { return joinPair(point.x(), point.y()); }

QPointF GeometryText::toPoint(const QString& text) {
    const auto [x, y] = parsePair(text);
    return {x, y};
}

QString GeometryText::fromSize(const QSizeF& size) { return joinPair(size.width(), size.height()); }

QSizeF GeometryText::toSize(const QString& text) {
    const auto [width, height] = parsePair(text);
    return {width, height};
}

}  // namespace quil
