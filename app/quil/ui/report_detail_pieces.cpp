/*
 * Builds the labels and icons that the report page and its tree share. Label helpers each adjust
 * one trait, so a row makes a label with textLabel and then applies the others as needed. The
 * theme and the drawn glyphs live in function-local statics that last until the program ends.
 */
#include "app/quil/ui/report_detail_pieces.h"

#include <QLabel>
#include <QTransform>

#include <map>
#include <tuple>

namespace quil::report_detail {

const QuilTheme& theme() {
    static const QuilTheme shared = quilTheme();
    return shared;
}

TextStyle weighted(TextStyle style, int weight) {
    style.weight = weight;
    return style;
}

QLabel* textLabel(const QString& text, const TextStyle& style, QRgb color, QWidget* parent,
                  const char* key) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFont(style.font());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(color));
    label->setPalette(palette);
    label->setText(text);
    if (key) {
        label->setObjectName(QString::fromLatin1(key));
    }
    return label;
}

void makeSelectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void letWrapWithin(QLabel* label) {
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // A fresh policy has no height-for-width flag, so without this the layout would stop asking
    // the label how tall its wrapped text gets.
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
}

QPixmap glyphPixmap(black_box::Glyph glyph, QRgb color, int size, bool turned) {
    using Key = std::tuple<int, QRgb, int, bool>;
    static std::map<Key, QPixmap> drawn;
    // All four values shape the picture, so a folded and an unfolded chevron are separate entries;
    // nothing is ever evicted.
    const Key key{int(glyph), color, size, turned};
    if (const auto found = drawn.find(key); found != drawn.end()) {
        return found->second;
    }
    QPixmap pixmap = black_box::icon(glyph, QColor::fromRgba(color), size).pixmap(size, size);
    if (turned) {
        pixmap = pixmap.transformed(QTransform().rotate(180));
    }
    drawn.emplace(key, pixmap);
    return pixmap;
}

}  // namespace quil::report_detail
