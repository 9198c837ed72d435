/*
 * Draws one selectable row: an optional round flag, a label elided to fit, and a check mark at the
 * right end when the row is selected. The constructor splits the name once into country and text,
 * and sizing and painting work from that result. setState is how a caller sets selection and
 * availability, while the enter, leave and focus handlers keep two flags that paintEvent turns
 * into a background wash. A click only runs the callback given at construction.
 */
#include "app/quil/ui/home/desktop_server_row.h"

#include "app/core/view/text_style.h"
#include "app/quil/ui/home/manual_server_flag_country.h"
#include "app/quil/ui/home/round_flag.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

namespace quil {

namespace {

constexpr int kPaddingX = 14;
constexpr int kPaddingY = 12;
constexpr int kFlagGap = 12;

// Text made up of spaces alone yields an empty string, since the loop stops at the end.
QString withoutLeadingSpace(const QString& text) {
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace()) {
        ++start;
    }
    return text.mid(start);
}

}  // namespace

// For "  🇩🇪 Berlin" with a country found, the leading spaces go first so that the flag is the
// first grapheme; its four UTF-16 units are then cut as a whole, and the space after it is
// dropped, leaving "Berlin".
DesktopServerRow::Label DesktopServerRow::labelOf(const QString& name) {
    const QString trimmed = withoutLeadingSpace(name);
    const auto country = manualServerFlagCountry(trimmed);
    if (!country) {
        // Without a country the name comes back as given, leading spaces included.
        return {std::nullopt, name};
    }
    return {country, withoutLeadingSpace(trimmed.mid(firstGrapheme(trimmed).size()))};
}

DesktopServerRow::DesktopServerRow(QString modeId, const QString& name, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), m_modeId(std::move(modeId)), m_label(labelOf(name)) {
    setObjectName(QStringLiteral("desktop-mode-") + m_modeId);
    setCheckable(true);
    setText(m_label.text);
    setAccessibleName(m_label.text);
    // Tab focus only, so a mouse click doesn't move the focus here.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    // onTap must hold a callable, as it is invoked unchecked. A checkable button flips its checked
    // state before clicked is emitted, so the caller's next setState decides what the row finally
    // shows.
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
}

void DesktopServerRow::setState(bool selected, bool enabled) {
    if (selected == isChecked() && enabled == isEnabled()) {
        return;
    }
    setChecked(selected);
    setEnabled(enabled);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // A row enabled again shows no hover wash until the next enterEvent.
    if (!enabled) {
        m_hovered = false;
    }
    update();
}

// A selected row keeps the full text colour even while disabled.
QColor DesktopServerRow::textColor() const {
    return QColor::fromRgba(isChecked() || isEnabled() ? colors::kText : colors::kSecondaryText);
}

QFont DesktopServerRow::labelFont() const {
    const TextStyle style{.families = {QString::fromLatin1(QuilFonts::kFamily),
                                       QString::fromLatin1(QuilFonts::kEmojiFamily)},
                          .size = 14.0,
                          .weight = isChecked() ? 600 : 500};
    return style.font();
}

QSize DesktopServerRow::sizeHint() const {
    const QFontMetricsF metrics(labelFont());
    const int height = std::max<int>(kFlagSize, static_cast<int>(std::ceil(metrics.height()))) + 2 * kPaddingY;
    const int width = 2 * kPaddingX + (m_label.flagCountry ? kFlagSize + kFlagGap : 0) +
                      static_cast<int>(std::ceil(metrics.horizontalAdvance(m_label.text))) + kFlagGap + kCheckSlot;
    return {width, height};
}

// The label may be elided away entirely, so only the paddings and the check slot count towards the
// width.
QSize DesktopServerRow::minimumSizeHint() const {
    return {2 * kPaddingX + kCheckSlot, sizeHint().height()};
}

// A list may hold hundreds of rows, too many to keep each one's drawing; a repaint of a part of
// the row (the aura's frames repaint its right end) draws only the parts that meet it, and the
// label is shaped once per width and weight.
void DesktopServerRow::paintEvent(QPaintEvent* event) {
    const QRegion& region = event->region();
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    // The strongest wash wins rather than adding up: a selected row under the mouse stays at
    // 0.075, and keyboard focus raises it to 0.10.
    double wash = 0.0;
    if (isChecked()) {
        wash = 0.075;
    }
    if (m_keyboardFocus && hasFocus()) {
        wash = std::max(wash, 0.10);
    } else if (m_hovered && isEnabled()) {
        wash = std::max(wash, 0.045);
    }
    if (wash > 0.0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors::withOpacity(Qt::white, wash));
        painter.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
    }
    int left = kPaddingX;
    const int middle = height() / 2;
    if (m_label.flagCountry) {
        const QRectF flag(left, middle - kFlagSize / 2.0, kFlagSize, kFlagSize);
        // The extra pixel on each side takes in the antialiased edge.
        if (region.intersects(flag.toAlignedRect().adjusted(-1, -1, 1, 1))) {
            RoundFlag::paint(painter, flag, *m_label.flagCountry);
        }
        left += kFlagSize + kFlagGap;
    }
    const int checkLeft = width() - kPaddingX - kCheckSlot;
    // The check slot is kept free even when unselected, so selecting doesn't shift the text; the
    // lower bound of 0 covers rows too narrow for any label.
    const QRect textBox(left, 0, std::max(0, checkLeft - kFlagGap - left), height());
    const QFont font = labelFont();
    // Selection changes the font weight and so renews the cached text too. The label itself isn't
    // compared because it is set only in the constructor.
    if (!m_shown || m_shown->width != textBox.width() || m_shown->font != font) {
        const QFontMetrics metrics(font);
        const QString text = metrics.elidedText(m_label.text, Qt::ElideRight, textBox.width());
        // The glyphs' ink may reach past the advance (overhangs, a negative bearing).
        const QRect ink = metrics.boundingRect(text);
        // Offsets are relative to the text box, with 2 px to spare: an ink left of -3 gives -5,
        // one of 1 gives -2. QRect::right() is the last pixel inside, hence the + 1.
        m_shown = Shown{textBox.width(), font, text, std::min(0, ink.left()) - 2,
                        std::max(metrics.horizontalAdvance(text), ink.right() + 1) + 2};
    }
    if (region.intersects(QRect(textBox.left() + m_shown->inkLeft, 0,
                                m_shown->inkRight - m_shown->inkLeft, height()))) {
        painter.setFont(font);
        painter.setPen(textColor());
        painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                         m_shown->text);
    }
    const QRect checkBox(checkLeft - 2, middle - kCheckSlot / 2 - 2, kCheckSlot + 4,
                         kCheckSlot + 4);
    if (isChecked() && region.intersects(checkBox)) {
        // A check mark in the accent, drawn in the slot's 20 px box.
        QPainterPath check;
        const QPointF origin(checkLeft, middle - kCheckSlot / 2.0);
        check.moveTo(origin + QPointF(4.0, 10.5));
        check.lineTo(origin + QPointF(8.2, 14.5));
        check.lineTo(origin + QPointF(16.0, 6.0));
        painter.setPen(QPen(QColor::fromRgba(colors::kAccent), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
    }
}

void DesktopServerRow::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void DesktopServerRow::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void DesktopServerRow::focusInEvent(QFocusEvent* event) {
    // Focus gained by other means, such as the window becoming active again, shows no wash.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
    update();
}

void DesktopServerRow::focusOutEvent(QFocusEvent* event) {
    m_keyboardFocus = false;
    QAbstractButton::focusOutEvent(event);
    update();
}

}  // namespace quil
