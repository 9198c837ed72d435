#include "app/quil/ui/home/layout/glass_surface.h"

#include <QBackingStore>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPointer>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <optional>

namespace quil {

namespace {

// A paint device that keeps the first image drawn on it and ignores everything else: what the
// toolkit's drop shadow draws first is the shadow, then the widget's own picture over it.
class FirstImage final : public QPaintDevice {
public:
    struct Drawn {
        QRectF target;
        QImage image;
        QRectF source;
    };

    std::optional<Drawn> drawn() const { return m_engine.drawn; }
    QPaintEngine* paintEngine() const override { return &m_engine; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth:
            case PdmHeight:
            case PdmWidthMM:
            case PdmHeightMM:
                return 1 << 20;
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY:
                return 96;
            case PdmDepth:
                return 32;
            case PdmNumColors:
                return INT_MAX;
            case PdmDevicePixelRatio:
                return 1;
            case PdmDevicePixelRatioScaled:
                return static_cast<int>(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    class Engine final : public QPaintEngine {
    public:
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawImage(const QRectF& target, const QImage& image, const QRectF& source, Qt::ImageConversionFlags) override {
            if (!drawn) {
                drawn = Drawn{target, image, source};
            }
        }
        Type type() const override { return QPaintEngine::User; }

        std::optional<Drawn> drawn;
    };

    mutable Engine m_engine;
};

}  // namespace

// The toolkit's drop shadow renders the widget with its children into an image and blurs it
// again on every repaint that touches it, however small: under the home's moving instruments
// that was most of what a frame cost in the tiles. The shadow depends only on the widget's
// shape (a glass box is opaque inside its rounded border), so this one keeps the shadow the
// toolkit drew the first time, drawn exactly as it draws it, and draws the widget itself
// straight over it, only the region repainted (or the toolkit's kept picture of it). It is drawn
// anew when the widget's size, its being enabled (a disabled tile is drawn fainter) or the
// painter's scale changes.
class KeptShadow final : public QGraphicsDropShadowEffect {
public:
    explicit KeptShadow(QWidget* widget) : QGraphicsDropShadowEffect(widget), m_widget(widget) {}

protected:
    void draw(QPainter* painter) override {
        // Rendered into anything but the window's backing store (a picture of the window), the
        // toolkit draws it: drawing the source straight onto the shared painter of such a
        // rendering puts it off by the widget's offset.
        QBackingStore* screen = m_widget ? m_widget->window()->backingStore() : nullptr;
        if (screen == nullptr || painter->device() != screen->paintDevice()) {
            QGraphicsDropShadowEffect::draw(painter);
            return;
        }
        const QTransform world = painter->worldTransform();
        const QPointF shift(world.dx() - std::floor(world.dx()), world.dy() - std::floor(world.dy()));
        const Key key{m_widget->size(),
                      m_widget->isEnabled(),
                      painter->device()->devicePixelRatioF(),
                      {world.m11(), world.m12(), world.m21(), world.m22(), shift.x(), shift.y()},
                      color().rgba(),
                      offset(),
                      blurRadius()};
        if (!m_shadow || !(m_key == key)) {
            FirstImage first;
            {
                QPainter recorder(&first);
                QGraphicsDropShadowEffect::draw(&recorder);
            }
            m_shadow = first.drawn();
            m_key = key;
            m_origin = QPointF(world.dx(), world.dy());
        }
        if (m_shadow) {
            painter->save();
            painter->setWorldTransform(QTransform());
            const QPointF moved = QPointF(world.dx(), world.dy()) - m_origin;
            painter->drawImage(m_shadow->target.translated(moved), m_shadow->image, m_shadow->source);
            painter->restore();
        }
        drawSource(painter);
    }

private:
    struct Key {
        QSize size;
        bool enabled = true;
        double ratio = 1.0;
        std::array<double, 6> transform{};
        QRgb color = 0;
        QPointF offset;
        double blur = 0.0;
        friend bool operator==(const Key&, const Key&) = default;
    };

    QPointer<QWidget> m_widget;
    std::optional<FirstImage::Drawn> m_shadow;
    std::optional<Key> m_key;
    QPointF m_origin;
};

namespace glass {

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
    auto* shadow = new KeptShadow(widget);
    shadow->setColor(QColor(0, 0, 0, qRound(255 * kShadowOpacity)));
    shadow->setOffset(0, kShadowOffset);
    shadow->setBlurRadius(kShadowBlur);
    widget->setGraphicsEffect(shadow);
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
