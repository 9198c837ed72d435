/*
 * Renders a drawing once at device resolution and later copies only the asked-for parts of the
 * image. The pixel ratio stored in the image by drawImage is what blit uses to go from logical to
 * device pixels.
 */
#include "app/core/view/paint_cache.h"

#include "app/core/view/raster_strips.h"

#include <cmath>

namespace quil::paint_cache {

QImage drawImage(QSize size, double ratio, const std::function<void(QPainter&)>& draw) {
    // Rounded up so that no fraction is cut off: 33 at a ratio of 1.25 is 41.25 and takes 42
    // pixels.
    const QSize device(static_cast<int>(std::ceil(size.width() * ratio)), static_cast<int>(std::ceil(size.height() * ratio)));
    if (device.isEmpty()) {
        return {};
    }
    QImage image(device, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    // A new QImage holds uninitialised pixels.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    draw(painter);
    return image;
}

void blit(QPainter& painter, const QRegion& region, const QImage& image) {
    if (image.isNull()) {
        return;
    }
    const double ratio = image.devicePixelRatio();
    const QRect logical(QPoint(0, 0), (QSizeF(image.size()) / ratio).toSize());
    for (const QRect& rect : region) {
        const QRect part = rect & logical;
        if (part.isEmpty()) {
            continue;
        }
        // Rounds outward to whole device pixels: at 1.5, logical columns 1 to 3 span 1.5 to 6.0
        // and take device columns 1 to 5.
        const QRect source(QPoint(static_cast<int>(std::floor(part.left() * ratio)), static_cast<int>(std::floor(part.top() * ratio))),
                           QPoint(static_cast<int>(std::ceil((part.right() + 1) * ratio)) - 1,
                                  static_cast<int>(std::ceil((part.bottom() + 1) * ratio)) - 1));
        // The rounded logical size can reach past the image: 5 pixels at ratio 2 round to 3
        // logical columns, which ask for 6.
        drawImageInStrips(painter, part.topLeft(), image, source & image.rect());
    }
}

}  // namespace quil::paint_cache
