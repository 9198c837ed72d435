#pragma once

#include "app/core/view/text_style.h"
#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QColor>
#include <QPixmap>
#include <QString>

class QLabel;
class QWidget;

namespace quil::report_detail {

// The small pieces of the report page and its diagnostic tree. Every text from a report is shown
// as plain text, never as markup.

// The product theme, made once for the page's many rows.
const QuilTheme& theme();

TextStyle weighted(TextStyle style, int weight);

// A wrapped, top-left aligned plain-text label in `style` and `color`, named `key` when given.
QLabel* textLabel(const QString& text, const TextStyle& style, QRgb color, QWidget* parent,
                  const char* key = nullptr);

// Lets the operator select and copy the label's text.
void makeSelectable(QLabel* label);

// A wrapped label whose width its row decides: a long unbroken text is cut at the row's edge
// rather than widening the page, and its height still follows the width.
void letWrapWithin(QLabel* label);

// The glyph drawn in `color` at `size` logical pixels, turned upside down when `turned` (an
// unfolded chevron). Drawn once per kind and kept: a page shows the same few on many rows.
QPixmap glyphPixmap(black_box::Glyph glyph, QRgb color, int size, bool turned = false);

}  // namespace quil::report_detail
