#pragma once

#include <QPointF>
#include <QSizeF>
#include <QString>

namespace quil {

// The stored text of window points and sizes: the two numbers joined by "," ("1060.0,760.0").
// Parsing throws FormatException when a number is missing or is not a finite number, so a damaged
// text falls back to the cell's default like any read error.
class GeometryText {
public:
    static QString fromPoint(const QPointF& point);
    static QPointF toPoint(const QString& text);
    static QString fromSize(const QSizeF& size);
    static QSizeF toSize(const QString& text);

private:
    static std::pair<double, double> parsePair(const QString& text);
};

}  // namespace quil
