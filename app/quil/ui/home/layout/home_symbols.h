#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>

class QPainter;

namespace quil {

// The home's symbols: SVGs of our own (app/quil/ui/home/icons), drawn in white and tinted when
// drawn.
enum class HomeSymbol { shieldFilled, shieldOutline, errorReport, sync, speedGauge, openBook, speechBubble, route, update };

QString homeSymbolPath(HomeSymbol symbol);
// Draws `symbol` in `color` filling `box`, sharp at the painter's pixel ratio and scale.
void paintHomeSymbol(QPainter& painter, HomeSymbol symbol, const QRectF& box, const QColor& color);
// The symbol as an icon of `size` logical pixels, for screens of pixel ratio 1 and 2.
QIcon homeSymbolIcon(HomeSymbol symbol, const QColor& color, int size);

}  // namespace quil
