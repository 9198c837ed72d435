#include "app/quil/ui/home/layout/glass_surface.h"

#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace quil {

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
    auto* shadow = new QGraphicsDropShadowEffect(widget);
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
