/*
 * Paints plain-text labels through a paint cache and leaves labels with other features to QLabel.
 * Each paint gathers the text, font, colour, enabled state, layout flags and rectangle into a key,
 * which goes to the cache together with the callback that does the drawing.
 */
#include "app/core/view/kept_label.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace quil {

KeptLabel::KeptLabel(QWidget* parent) : QLabel(parent) {
    // QLabel starts with Qt::AutoText, which plain() rejects, so without this the cache would not
    // be used.
    setTextFormat(Qt::PlainText);
}

bool KeptLabel::plain() const {
    constexpr Qt::TextInteractionFlags kInteractive =
        Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable;
    // An indent below zero passes because it is QLabel's default and adds no space to a label
    // without a frame.
    return textFormat() == Qt::PlainText && frameWidth() == 0 && margin() == 0 && indent() <= 0 &&
           (textInteractionFlags() & kInteractive) == 0 && buddy() == nullptr && pixmap().isNull()
#if QT_CONFIG(movie)
           && movie() == nullptr
#endif
        ;
}

void KeptLabel::paintEvent(QPaintEvent* event) {
    if (!plain()) {
        QLabel::paintEvent(event);
        return;
    }
    // As QLabel lays out plain text: its alignment made visual for the text's direction, which it
    // also forces, word wrap among the flags.
    const Qt::LayoutDirection direction =
        text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    // For right-to-left text AlignLeft turns into AlignRight here, unless AlignAbsolute is set
    // too.
    int flags =
        QStyle::visualAlignment(direction, alignment()) |
        (direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
    if (wordWrap()) {
        flags |= Qt::TextWordWrap;
    }
    QStyleOption option;
    option.initFrom(this);
    // The key holds the resolved colour, not the palette, so a palette change that leaves this
    // colour as it was keeps the key equal.
    const Key key{text(),      font(), option.palette.color(foregroundRole()).rgba(),
                  isEnabled(), flags,  contentsRect()};
    QPainter painter(this);
    m_drawing.paint(painter, event->region(), size(), key, [&](QPainter& drawn) {
        // drawItemText takes no font argument, so the label's font is set on the painter.
        drawn.setFont(font());
        style()->drawItemText(&drawn, key.box, flags, option.palette, key.enabled, key.text,
                              foregroundRole());
    });
}

}  // namespace quil
