/*
 * Draws country flags as round images and keeps them in a cache. paint() works out how many device
 * pixels the circle covers, image() looks that size up and calls draw() on a miss, and draw()
 * renders the SVG resource or the lettered disc before cutting it to a circle. The cache is one
 * static object used by every call and has no lock, so calls belong on one thread.
 */
#include "app/quil/ui/home/round_flag.h"

#include "app/core/view/text_style.h"
#include "app/quil/ui/home/manual_server_flag_country.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"

#include <QCache>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace quil {

namespace {

QString resourcePath(const QString& code) {
    return QStringLiteral(":/quil/flags/") + code + QStringLiteral(".svg");
}

// A few hundred kilobytes of images: every flag of a server list at two sizes.
QCache<QString, QImage>& cache() {
    // The limit is in bytes because image() inserts each flag with its byte size as the cost. A
    // flag of 48 pixels costs 48 * 48 * 4 = 9216, so about 910 of them fit before the least
    // recently used are dropped.
    static QCache<QString, QImage> images(8 * 1024 * 1024);
    return images;
}

void drawFallback(QPainter& painter, int diameter, const QString& code) {
    painter.fillRect(QRect(0, 0, diameter, diameter), QColor::fromRgba(colors::kOutline));
    // The size has a floor of 1 for tiny discs: a diameter of 2 would ask for 0.72. A disc of 50
    // gets letters of size 18.
    const TextStyle style{.families = {QString::fromLatin1(QuilFonts::kFamily)},
                          .size = std::max(1.0, diameter * 0.36),
                          .weight = 700};
    painter.setFont(style.font());
    painter.setPen(QColor::fromRgba(colors::kText));
    painter.drawText(QRect(0, 0, diameter, diameter), Qt::AlignCenter, code.toUpper());
}

// A disc of `diameter` with an anti-aliased edge, transparent around it.
QImage circleMask(int diameter) {
    QImage mask(diameter, diameter, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QRectF(0, 0, diameter, diameter));
    return mask;
}

QImage draw(const QString& code, int diameter) {
    QImage image(diameter, diameter, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    QSvgRenderer renderer;
    if (RoundFlag::hasImage(code) && renderer.load(resourcePath(code))) {
        // Some of the set's images are not exactly square: they fill the circle, cut at the sides.
        const QSizeF natural = renderer.defaultSize().isEmpty() ? QSizeF(1, 1) : QSizeF(renderer.defaultSize());
        const double scale = diameter / std::min(natural.width(), natural.height());
        const QSizeF drawn = natural * scale;
        renderer.render(&painter, QRectF(QPointF((diameter - drawn.width()) / 2, (diameter - drawn.height()) / 2),
                                         drawn));
    } else {
        drawFallback(painter, diameter, code);
    }
    // DestinationIn multiplies what is already drawn by the mask's alpha, so this must follow the
    // drawing; it clears the corners and softens the edge for both kinds of disc.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, circleMask(diameter));
    return image;
}

}  // namespace

bool RoundFlag::hasImage(const QString& code) {
    return QFile::exists(resourcePath(code));
}

QImage RoundFlag::image(const QString& code, int diameter) {
    if (diameter < 1 || !flagCodes().contains(code)) {
        return {};
    }
    const QString key = code + QLatin1Char('@') + QString::number(diameter);
    // The cache owns the object and may delete it on a later insert, so callers get a QImage of
    // their own; its pixels are shared, which makes the copy cheap.
    if (const QImage* kept = cache().object(key)) {
        return *kept;
    }
    QImage image = draw(code, diameter);
    // The cache takes ownership and deletes the copy at once if it costs more than the whole
    // limit, as happens above a diameter of 1448. The local image is returned for that reason.
    cache().insert(key, new QImage(image), static_cast<qsizetype>(image.sizeInBytes()));
    return image;
}

void RoundFlag::paint(QPainter& painter, const QRectF& box, const QString& code) {
    const double side = std::min(box.width(), box.height());
    const QTransform& transform = painter.deviceTransform();
    // This is the length of a transformed horizontal unit vector, so it stays right under
    // rotation. With a scale of 1.5, a box of side 24 asks for a 36 pixel image.
    const double scale = std::hypot(transform.m11(), transform.m12());
    // Rounding up keeps the image from having fewer pixels than the circle covers. An empty box
    // gives 0 and therefore a null image, and nothing is painted.
    const QImage flag = image(code, static_cast<int>(std::ceil(side * scale)));
    if (flag.isNull()) {
        return;
    }
    // In a box that is not square the circle is centred: 40 x 24 gives a side of 24, placed 8 from
    // the left.
    const QRectF target(box.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, flag);
    painter.restore();
}

}  // namespace quil
