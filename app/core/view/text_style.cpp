/*
 * Turns a style into a QFont and makes resized copies; colour, line height and tabular figures are
 * not part of the font.
 */
#include "app/core/view/text_style.h"

#include <QtMath>

#include <algorithm>

namespace quil {

QFont TextStyle::font() const {
    QFont font;
    font.setFamilies(families);
    // Qt takes only whole pixel sizes above zero: 13.5 becomes 14, and 0.3 becomes 1.
    font.setPixelSize(std::max(1, qRound(size)));
    font.setWeight(static_cast<QFont::Weight>(weight));
    if (letterSpacing != 0.0) {
        font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    }
    return font;
}

TextStyle TextStyle::scaled(double factor) const {
    TextStyle next = *this;
    next.size = size * factor;
    return next;
}

}  // namespace quil
