/*
 * Holds one level from 0 to 4 and draws it as bars, with wording and colour both taken from
 * kLevels. The constructor and setLevel bound the level before storing it, and the static
 * functions bound theirs again since they accept any number. A change renames the widget for
 * assistive technologies and requests a repaint, which paintEvent passes to the static paint.
 */
#include "app/quil/ui/home/instruments/transport_signal.h"

#include "app/quil/ui/theme/quil_colors.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>

namespace quil {

namespace {

struct Level {
    const char16_t* label;
    QRgb color;
};

// By level, 0 to 4.
constexpr std::array<Level, 5> kLevels{{
    {u"Нет ответа при проверке", 0xFFD66C60},
    {u"Качество связи: низкое", 0xFFD66C60},
    {u"Качество связи: среднее", 0xFFD69B67},
    {u"Качество связи: хорошее", 0xFFB2B878},
    {u"Качество связи: отличное", 0xFF78B99A},
}};

int bounded(int level) {
    return std::clamp(level, 0, 4);
}

}  // namespace

TransportSignal::TransportSignal(int level, QWidget* parent) : QWidget(parent), m_level(bounded(level)) {
    setFixedSize(kSize);
    setAttribute(Qt::WA_NoSystemBackground);
    setAccessibleName(label(m_level));
}

void TransportSignal::setLevel(int level) {
    level = bounded(level);
    // Compared after bounding, so a 7 arriving while the level is 4 changes nothing.
    if (level == m_level) {
        return;
    }
    m_level = level;
    setAccessibleName(label(m_level));
    update();
}

QString TransportSignal::label(int level) {
    // Bounding comes before the cast, which would turn a negative level into a huge index.
    return QString::fromUtf16(kLevels[static_cast<std::size_t>(bounded(level))].label);
}

QColor TransportSignal::color(int level) {
    return QColor::fromRgba(kLevels[static_cast<std::size_t>(bounded(level))].color);
}

void TransportSignal::paint(QPainter& painter, QSizeF size, int level) {
    level = bounded(level);
    const QColor lit = color(level);
    // At level 0 no bar is lit and all four use this colour, hence the stronger opacity.
    const QColor unlit = colors::withOpacity(lit, level == 0 ? 0.3 : 0.18);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 4; ++i) {
        // Heights of 3, 6, 9 and 12 stand on the bottom edge, 4 apart. The last bar ends at x =
        // 14.5.
        const double height = 3.0 + 3.0 * i;
        painter.setBrush(i < level ? lit : unlit);
        painter.drawRoundedRect(QRectF(4.0 * i, size.height() - height, 2.5, height), 0.8, 0.8);
    }
    if (level == 0) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(lit, 1.15, Qt::SolidLine, Qt::RoundCap));
        // The cross fits the top left corner, above the two shortest bars, whose tops lie at 9 and
        // 6 in a box 12 high.
        painter.drawLine(QPointF(0.2, 0.5), QPointF(4.2, 4.5));
        painter.drawLine(QPointF(4.2, 0.5), QPointF(0.2, 4.5));
    }
    painter.restore();
}

void TransportSignal::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QSizeF(size()), m_level);
}

}  // namespace quil
