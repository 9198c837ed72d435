/*
 * Draws and runs a quick action button whose enabled state follows from whether it has an action.
 * Pointer, focus and press state choose a white veil, which paintEvent gathers with the other
 * values the picture depends on and passes to the paint cache along with the drawing routine. A
 * click runs the stored action, which may replace itself or delete the tile.
 */
#include "app/quil/ui/home/layout/quick_action_tile.h"

#include "app/quil/ui/home/layout/glass_surface.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <algorithm>

namespace quil {

QuickActionTile::QuickActionTile(HomeSymbol symbol, const QString& caption, Look look, QWidget* parent)
    : QAbstractButton(parent), m_symbol(symbol), m_look(look) {
    setText(caption);
    setToolTip(caption);
    setAccessibleName(caption);
    setFocusPolicy(Qt::TabFocus);
    setMinimumHeight(kMinHeight);
    setAttribute(Qt::WA_Hover);
    glass::addShadow(this);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!m_action) {
            return;
        }
        // A copy: the action may hand the tile a new one.
        const auto action = m_action;
        // The action may delete the tile, so members are touched afterwards only if this pointer
        // still holds.
        QPointer<QuickActionTile> self(this);
        action();
        if (self && QApplication::activePopupWidget() != nullptr) {
            // The list it popped up has the pointer now. Not every window system tells the tile
            // that the pointer left it, nor, once the list has closed, that it is elsewhere.
            m_hovered = false;
            update();
        }
    });
    // Starts the tile disabled, with the arrow cursor, until a caller supplies an action.
    setAction({});
}

void QuickActionTile::setAction(std::function<void()> action) {
    m_action = std::move(action);
    setEnabled(static_cast<bool>(m_action));
    setCursor(m_action ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

QFont QuickActionTile::captionFont() const {
    QFont font(quilTheme().families());
    font.setPixelSize(static_cast<int>(kCaptionSize));
    font.setWeight(QFont::DemiBold);
    return font;
}

double QuickActionTile::captionScale() const {
    if (m_look != Look::withCaption) {
        return 1.0;
    }
    const double natural = QFontMetricsF(captionFont()).horizontalAdvance(text());
    // Leaves 8 px on each side: at width 96 the room is 80, so a caption 100 wide is scaled to
    // 0.8. The floor of 1 keeps the scale positive on tiles 16 px wide or less.
    const double room = std::max(width() - 16.0, 1.0);
    return natural > room ? room / natural : 1.0;
}

QSize QuickActionTile::sizeHint() const {
    return m_look == Look::withCaption ? QSize(96, 64) : QSize(64, 52);
}

QSize QuickActionTile::minimumSizeHint() const {
    return {kMinHeight, kMinHeight};
}

bool QuickActionTile::hitButton(const QPoint& pos) const {
    // The same radius limit as the painted glass, so presses in the cut-off corners miss. A 96 by
    // 64 tile gets radius 32, which leaves the point (2, 2) outside.
    const double r = std::min({kRadius, width() / 2.0, height() / 2.0});
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), r, r);
    return shape.contains(pos);
}

void QuickActionTile::paintEvent(QPaintEvent* event) {
    double veil = 0.0;
    if (isEnabled()) {
        // Focus shows only when it came from the keyboard. m_keyboardFocus is not cleared when
        // focus leaves, hence the hasFocus check beside it.
        if (isDown() || (hasFocus() && m_keyboardFocus)) {
            veil = 0.10;
        } else if (m_hovered) {
            veil = 0.04;
        }
    }
    QPainter painter(this);
    // A new value that changes the picture belongs in this tuple too, since the cache is given
    // these values and the size to tell drawings apart.
    const Drawing drawing{isEnabled(), veil, m_look, m_symbol, text(), captionScale()};
    m_drawing.paint(painter, event->region(), size(), drawing,
                    [&](QPainter& drawn) { draw(drawn, drawing); });
}

void QuickActionTile::draw(QPainter& painter, const Drawing& drawing) const {
    const auto& [enabled, veil, look, symbol, caption, scale] = drawing;
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    if (!enabled) {
        // Set before anything is drawn, so it dims the glass, symbol and caption alike.
        painter.setOpacity(kDisabledOpacity);
    }
    const QRectF box(rect());
    glass::paint(painter, box, kRadius);
    if (veil > 0.0) {
        const double r = std::min({kRadius, box.width() / 2.0, box.height() / 2.0});
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors::withOpacity(Qt::white, veil));
        painter.drawRoundedRect(box, r, r);
    }
    const QColor accent = QColor::fromRgba(colors::kAccent);
    if (look == Look::symbolOnly) {
        const QRectF at(box.center().x() - kSymbolSize / 2, box.center().y() - kSymbolSize / 2,
                        kSymbolSize, kSymbolSize);
        paintHomeSymbol(painter, symbol, at, accent);
        return;
    }
    const QFont font = captionFont();
    const double lineHeight = QFontMetricsF(font).height();
    // Centres symbol, 4 px gap and caption as one block. In a tile 64 high with a 14 px line the
    // block is 40, so the symbol starts at 12 and the caption's middle lies at 45.
    const double top = box.center().y() - (kSymbolSize + 4 + lineHeight) / 2;
    paintHomeSymbol(painter, symbol,
                    QRectF(box.center().x() - kSymbolSize / 2, top, kSymbolSize, kSymbolSize),
                    accent);
    painter.save();
    // The origin moves to the caption's middle before scaling, so a shrunk caption stays centred.
    // The very wide text box below leaves the fitting to the scale alone.
    painter.translate(box.center().x(), top + kSymbolSize + 4 + lineHeight / 2);
    painter.scale(scale, scale);
    painter.setFont(font);
    painter.setPen(QColor::fromRgba(colors::kText));
    painter.drawText(QRectF(-5000, -lineHeight / 2, 10000, lineHeight), Qt::AlignCenter, caption);
    painter.restore();
}

void QuickActionTile::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void QuickActionTile::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void QuickActionTile::focusInEvent(QFocusEvent* event) {
    // Other reasons, such as the window becoming active again, clear the flag, so focus regained
    // that way shows no veil.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

// Each tile is made without a parent, so whoever calls the builder has to place or own it. An
// empty onPressed gives a disabled tile.
TransportButtonBuilder transportTileMaker() {
    return [](std::function<void()> onPressed, QString label) -> QWidget* {
        auto* tile = new QuickActionTile(HomeSymbol::route, label, QuickActionTile::Look::symbolOnly);
        tile->setAction(std::move(onPressed));
        return tile;
    };
}

}  // namespace quil
