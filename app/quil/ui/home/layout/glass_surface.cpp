#include "app/quil/ui/home/layout/glass_surface.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quil {

namespace glass {

namespace {

// The glass's shadow exactly as the toolkit's drop shadow draws it, made once per size and state
// of the widget and kept; the widget itself is drawn live over it. With the toolkit's effect
// every repaint that touches a tile (an animation under it) would draw the tile offscreen and
// blur it again.
class KeptShadow final : public QGraphicsEffect {
public:
    explicit KeptShadow(QWidget* widget) : QGraphicsEffect(widget), m_widget(widget) {}

    QRectF boundingRectFor(const QRectF& rect) const override {
        return rect.united(rect.translated(0, kShadowOffset).adjusted(-kShadowBlur, -kShadowBlur, kShadowBlur, kShadowBlur));
    }

protected:
    void draw(QPainter* painter) override {
        const Key key{m_widget->size(), painter->device()->devicePixelRatioF(), m_widget->isEnabled()};
        if (!(key == m_key)) {
            m_key = key;
            makeShadow(key.ratio);
        }
        if (!m_shadow.isNull()) {
            painter->drawImage(m_origin, m_shadow);
        }
        drawSource(painter);
    }

private:
    struct Key {
        QSize size;
        double ratio = 0;
        bool enabled = false;
        friend bool operator==(const Key&, const Key&) = default;
    };

    static QGraphicsDropShadowEffect* toolkitShadow() {
        auto* shadow = new QGraphicsDropShadowEffect;
        shadow->setColor(QColor(0, 0, 0, qRound(255 * kShadowOpacity)));
        shadow->setOffset(0, kShadowOffset);
        shadow->setBlurRadius(kShadowBlur);
        return shadow;
    }

    // The toolkit's effect draws the widget over its shadow; drawn both with and without it, the
    // widget's own pixels come out and leave the shadow alone (black: only its alpha counts).
    void makeShadow(double ratio) {
        m_shadow = QImage();
        QPoint offset;
        const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        if (source.isNull()) {
            return;
        }
        QGraphicsScene scene;
        auto* item = scene.addPixmap(source);
        item->setGraphicsEffect(toolkitShadow());
        const QRectF area = boundingRectFor(QRectF(QPointF(0, 0), source.deviceIndependentSize())).toAlignedRect();
        const QSize device(static_cast<int>(std::ceil(area.width() * ratio)), static_cast<int>(std::ceil(area.height() * ratio)));
        const auto render = [&](bool withShadow) {
            QImage image(device, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            if (withShadow) {
                scene.render(&painter, QRectF(QPointF(0, 0), area.size()), area);
            } else {
                painter.drawPixmap(-area.topLeft(), source);
            }
            return image;
        };
        const QImage both = render(true);
        const QImage alone = render(false);
        QImage shadow(device, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < device.height(); ++y) {
            const auto* over = reinterpret_cast<const QRgb*>(both.constScanLine(y));
            const auto* own = reinterpret_cast<const QRgb*>(alone.constScanLine(y));
            auto* out = reinterpret_cast<QRgb*>(shadow.scanLine(y));
            for (int x = 0; x < device.width(); ++x) {
                // both = own + shadow · (1 − own); under an opaque pixel the shadow never shows.
                const int cover = qAlpha(own[x]);
                const int alpha = cover >= 255 ? 0
                                               : std::clamp((qAlpha(over[x]) - cover) * 255 / (255 - cover), 0, 255);
                out[x] = qRgba(0, 0, 0, alpha);
            }
        }
        shadow.setDevicePixelRatio(ratio);
        m_shadow = std::move(shadow);
        m_origin = QPointF(offset) + area.topLeft();
    }

    QWidget* m_widget;
    Key m_key;
    QImage m_shadow;
    QPointF m_origin;
};

}  // namespace

void paint(QPainter& painter, const QRectF& box, double radius) {
    const double r = std::min({radius, box.width() / 2.0, box.height() / 2.0});
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0.0, QColor::fromRgba(kGradient[0]));
    fill.setColorAt(0.5, QColor::fromRgba(kGradient[1]));
    fill.setColorAt(1.0, QColor::fromRgba(kGradient[2]));
    const QRectF inner = box.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(QColor::fromRgba(kBorder), 1.0));
    painter.setBrush(fill);
    painter.drawRoundedRect(inner, std::max(r - 0.5, 0.0), std::max(r - 0.5, 0.0));
    painter.restore();
}

void addShadow(QWidget* widget) {
    widget->setGraphicsEffect(new KeptShadow(widget));
}

}  // namespace glass

GlassSurface::GlassSurface(double radius, const QString& key, QWidget* parent) : QWidget(parent), m_radius(radius) {
    if (!key.isEmpty()) {
        setObjectName(key);
    }
    setAttribute(Qt::WA_NoSystemBackground);
    glass::addShadow(this);
}

void GlassSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    glass::paint(painter, QRectF(rect()), m_radius);
}

}  // namespace quil
