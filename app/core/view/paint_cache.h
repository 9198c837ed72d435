#pragma once

#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QSize>

#include <functional>
#include <optional>
#include <utility>

namespace quil {

namespace paint_cache {
// The drawing of `draw` in a box of `size` (logical), on a transparent image of that many device
// pixels at `ratio`.
QImage drawImage(QSize size, double ratio, const std::function<void(QPainter&)>& draw);
// Copies the parts of `region` of `image` (its top left at the painter's origin), in strips.
void blit(QPainter& painter, const QRegion& region, const QImage& image);
}  // namespace paint_cache

// A drawing kept as an image in the device pixels of the painter it is shown through, made again
// only when its key, its size or the device's pixel ratio changes. A widget whose drawing is
// expensive (gradients, shadows, curves) but changes seldom shows it through one: the repaints
// that animations under or over it cause copy pixels instead of drawing again.
//
// `Key` is what the drawing depends on besides its size, compared with ==.
template <typename Key>
class PaintCache {
public:
    using Draw = std::function<void(QPainter&)>;

    // Shows the parts of `region` (logical coordinates, the drawing's top left at the origin) of
    // the drawing `draw` makes in a box of `size` for `key`.
    void paint(QPainter& painter, const QRegion& region, QSize size, const Key& key, const Draw& draw) {
        paint_cache::blit(painter, region, image(painter, size, key, draw));
    }

    // The drawing for `key` at `size` in the device pixels of `painter`, made when needed.
    const QImage& image(const QPainter& painter, QSize size, const Key& key, const Draw& draw) {
        const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
        if (!m_key || !(*m_key == key) || m_size != size || m_image.devicePixelRatio() != ratio) {
            m_image = paint_cache::drawImage(size, ratio, draw);
            m_key = key;
            m_size = size;
        }
        return m_image;
    }

    // Forgets the drawing (its memory too); the next paint makes it again.
    void clear() {
        m_image = QImage();
        m_key.reset();
    }

private:
    QImage m_image;
    QSize m_size;
    std::optional<Key> m_key;
};

}  // namespace quil
