/*
 * Renders the home's SVG symbols into tinted images, for painting directly or for icons. Both
 * routes work out a size in device pixels and go through tintedSymbol, whose function-wide cache
 * they share. That cache has no lock, so calls belong on one thread, and its entries stay until
 * the program ends.
 */
#include "app/quil/ui/home/layout/home_symbols.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <cmath>

namespace quil {

namespace {

// One rendering per symbol, colour and pixel size: the home repaints its buttons often.
QImage tintedSymbol(HomeSymbol symbol, const QColor& color, int pixels) {
    static QHash<QString, QImage> cache;
    const QString key = QStringLiteral("%1/%2/%3").arg(static_cast<int>(symbol)).arg(color.rgba()).arg(pixels);
    if (const auto found = cache.constFind(key); found != cache.constEnd()) {
        return *found;
    }
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the tint below relies on alpha being zero outside
    // the symbol.
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        QSvgRenderer(homeSymbolPath(symbol)).render(&painter, QRectF(0, 0, pixels, pixels));
        // SourceIn keeps the alpha already drawn and replaces the colour, so the fill tints the
        // symbol with its soft edges and leaves the background clear.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    cache.insert(key, image);
    return image;
}

}  // namespace

QString homeSymbolPath(HomeSymbol symbol) {
    const char* name = "sync";
    switch (symbol) {
    case HomeSymbol::shieldFilled: name = "shield_filled"; break;
    case HomeSymbol::shieldOutline: name = "shield_outline"; break;
    case HomeSymbol::errorReport: name = "error_report"; break;
    case HomeSymbol::sync: name = "sync"; break;
    case HomeSymbol::speedGauge: name = "speed_gauge"; break;
    case HomeSymbol::openBook: name = "open_book"; break;
    case HomeSymbol::speechBubble: name = "speech_bubble"; break;
    case HomeSymbol::route: name = "route"; break;
    case HomeSymbol::update: name = "update"; break;
    }
    return QStringLiteral(":/quil/ui/home/icons/%1.svg").arg(QString::fromLatin1(name));
}

void paintHomeSymbol(QPainter& painter, HomeSymbol symbol, const QRectF& box, const QColor& color) {
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    // The root of the determinant is the linear scale, unchanged by rotation; abs covers
    // mirroring. A 22 wide box at ratio 2 and scale 1.5 needs 66 pixels. Only the width counts, so
    // a box that is not square stretches the image.
    const qreal scale = std::sqrt(std::abs(painter.worldTransform().determinant()));
    const int pixels = std::max(1, static_cast<int>(std::ceil(box.width() * ratio * scale)));
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(box, tintedSymbol(symbol, color, pixels));
    painter.restore();
}

QIcon homeSymbolIcon(HomeSymbol symbol, const QColor& color, int size) {
    QIcon icon;
    for (const int ratio : {1, 2}) {
        QPixmap pixmap = QPixmap::fromImage(tintedSymbol(symbol, color, size * ratio));
        // Set before the pixmap is added, so that for size 22 the 44 pixel image counts as 22
        // logical pixels.
        pixmap.setDevicePixelRatio(ratio);
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace quil
