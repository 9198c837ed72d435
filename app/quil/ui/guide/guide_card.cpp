/*
 * Lays out and paints the foldable cards of the guide and makes the labels for their text. A
 * card's header is a checkable button whose checked state mirrors the card's expanded state: a
 * click or key flips the button, its clicked signal calls setExpanded, and that shows or hides the
 * content and tells listeners about a real change. Setting the state from code takes the same
 * path, without the click.
 */
#include "app/quil/ui/guide/guide_card.h"

#include "app/quil/ui/report_detail_pieces.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace quil {

namespace {

constexpr int kHeaderHeight = 56;
constexpr int kInset = 16;
constexpr int kChevronSize = 24;
constexpr double kCornerRadius = 16.0;

TextStyle titleStyle() {
    return report_detail::weighted(report_detail::theme().titleMedium, 600);
}

}  // namespace

QLabel* spacedTextLabel(const QString& text, const TextStyle& style, QRgb color, double lineHeight,
                        QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setFont(style.font());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(color));
    label->setPalette(palette);
    // Rich text only for the line height: every character of the text is escaped.
    QString escaped = text.toHtmlEscaped();
    // Must follow the escaping, which would otherwise turn these tags into visible text. Two
    // newlines in a row become two breaks, which is the empty line between paragraphs.
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // A fixed pitch: the line height is a multiple of the text size, not of the font's own line.
    label->setText(QStringLiteral("<p style=\"margin:0; line-height:%1px;\">%2</p>")
                       .arg(qRound(style.size * lineHeight))
                       .arg(escaped));
    // The plain text, so that assistive technologies don't read out the markup.
    label->setAccessibleName(text);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

GuideCardHeader::GuideCardHeader(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setAccessibleName(title);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(titleStyle().font());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize GuideCardHeader::sizeHint() const {
    // A title 200 pixels wide asks for 200 + 32 + 24 + 8 = 264. The vertical policy is Fixed, so
    // the height stays 56.
    return {fontMetrics().horizontalAdvance(text()) + 2 * kInset + kChevronSize + 8, kHeaderHeight};
}

void GuideCardHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect inner = rect().adjusted(kInset, 0, -kInset, 0);
    const QRect textRect = inner.adjusted(0, 0, -(kChevronSize + 8), 0);
    painter.setPen(QColor::fromRgba(colors::kText));
    painter.setFont(font());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
    const QPixmap chevron = report_detail::glyphPixmap(black_box::Glyph::expandMore, colors::kSecondaryText,
                                                       kChevronSize, isChecked());
    // QRect::right() is the last pixel inside, hence the + 1: in a header 400 wide, `inner` ends
    // at 383 and the chevron covers 360 to 383.
    painter.drawPixmap(inner.right() - kChevronSize + 1, (height() - kChevronSize) / 2, chevron);
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = rect().adjusted(4, 4, -4, -4);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

// Space is left to the base class. Enter goes through click(), which flips the checked state and
// emits clicked just as the mouse does.
void GuideCardHeader::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

GuideCard::GuideCard(const QString& title, QWidget* content, bool expanded, QWidget* parent)
    : QFrame(parent), m_header(new GuideCardHeader(title, this)), m_content(content) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_header);
    m_content->setParent(this);
    // The padding belongs to the content, so it vanishes with it and a collapsed card is only as
    // tall as its header.
    m_content->setContentsMargins(kInset, 0, kInset, kInset);
    column->addWidget(m_content);
    setExpanded(expanded);
    // Listens to clicked and not to toggled: setChecked() inside setExpanded doesn't emit clicked,
    // so the call can't come back here.
    connect(m_header, &QAbstractButton::clicked, this, [this](bool checked) { setExpanded(checked); });
}

// The header and the content are updated before the comparison, because a new card starts with
// m_expanded false and still has to hide its content. The signal is sent only when the state
// differs.
void GuideCard::setExpanded(bool expanded) {
    m_header->setChecked(expanded);
    m_content->setVisible(expanded);
    if (expanded == m_expanded) {
        return;
    }
    m_expanded = expanded;
    Q_EMIT expandedChanged(expanded);
}

void GuideCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Half a pixel inward on each side, so that the outline, one pixel wide and centred on the
    // path, isn't cut off at the widget's edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
    painter.fillPath(shape, QColor::fromRgba(colors::kSurface));
    painter.setPen(QPen(QColor::fromRgba(colors::kOutline), 1.0));
    painter.drawPath(shape);
}

}  // namespace quil
