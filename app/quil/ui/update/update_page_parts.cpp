/*
 * Makes the widgets that the update pages share. TitleBar turns its arrow's click into
 * backRequested and leaves the navigation to the page. scrollingColumn() and divider() return
 * finished widgets under the caller's parent, the first also handing out the layout to fill.
 * ChevronRow paints itself entirely and takes its click handling from QAbstractButton; its size
 * hint and its painting use the same constants, so the label and the chevron keep clear of each
 * other.
 */
#include "app/quil/ui/update/update_page_parts.h"

#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/report_detail_pieces.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolButton>
#include <QVBoxLayout>

namespace quil::update_page {

namespace {

constexpr int kRowHeight = 52;
constexpr int kChevronSize = 20;

}  // namespace

TitleBar::TitleBar(const QString& title, QWidget* parent) : QWidget(parent), m_back(new QToolButton(this)) {
    setObjectName(QStringLiteral("title-bar"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 8, 8, 8);
    // The title spans the whole bar, so the back button never pushes it off centre.
    auto* label = report_detail::textLabel(title, report_detail::theme().titleMedium, colors::kText, this, "title");
    label->setAlignment(Qt::AlignCenter);
    // The title covers all three columns of the row, and the button is placed over it in the
    // first.
    grid->addWidget(label, 0, 0, 1, 3);
    m_back->setObjectName(QStringLiteral("back"));
    m_back->setIcon(black_box::icon(black_box::Glyph::arrowBack, QColor::fromRgba(colors::kText)));
    m_back->setIconSize(QSize(24, 24));
    m_back->setToolTip(QStringLiteral("Назад"));
    m_back->setAccessibleName(QStringLiteral("Назад"));
    m_back->setAutoRaise(true);
    grid->addWidget(m_back, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // The title was made later and so lies above the button: the arrow must take the clicks.
    m_back->raise();
    grid->setColumnStretch(1, 1);
    // Keeps the bar at least 56 high (8 + 40 + 8), so it does not shrink to the title's height
    // when the back button is hidden.
    grid->setRowMinimumHeight(0, 40);
    connect(m_back, &QToolButton::clicked, this, &TitleBar::backRequested);
}

void TitleBar::setBackShown(bool shown) {
    m_back->setVisible(shown);
}

// `column` must not be null: the new layout is written through it unconditionally. The layout
// belongs to a widget inside the returned scroll area and goes with it.
QScrollArea* scrollingColumn(QWidget* parent, QVBoxLayout** column, int maxWidth) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The content is resized to the viewport's width, so long lines have to wrap rather than
    // scroll sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setThinScrollBar(scroll);
    auto* content = new QWidget;
    auto* centre = new QHBoxLayout(content);
    centre->setContentsMargins(24, 8, 24, 24);
    auto* columnWidget = new QWidget(content);
    columnWidget->setMaximumWidth(maxWidth);
    centre->addStretch(1);
    // The large stretch gives the column nearly all the width until it reaches maxWidth; the side
    // stretches then share the rest. In a viewport 800 wide the margins leave 752, the column
    // takes 680 and 36 remain on each side.
    centre->addWidget(columnWidget, 1000);
    centre->addStretch(1);
    *column = new QVBoxLayout(columnWidget);
    (*column)->setContentsMargins(0, 0, 0, 0);
    (*column)->setSpacing(12);
    // setWidget() takes ownership of the parentless content, and Qt wants its layout in place
    // before this call.
    scroll->setWidget(content);
    return scroll;
}

QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    // The frame has no shape of its own, so the line is visible only as a background filled with
    // the Window colour set below.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(colors::kOutline));
    line->setPalette(palette);
    return line;
}

ChevronRow::ChevronRow(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setText(label);
    setFont(report_detail::theme().titleMedium.font());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Makes Qt repaint the row as the pointer enters and leaves; paintEvent() reads underMouse()
    // and would otherwise show an outdated tint.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ChevronRow::sizeHint() const {
    // The 24 covers the 12 pixels paintEvent() keeps free around the text and chevron (4 + 8) and
    // leaves 12 to spare.
    return {fontMetrics().horizontalAdvance(text()) + kChevronSize + 24, kRowHeight};
}

void ChevronRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A press from the keyboard tints the row too, with the pointer elsewhere; pressed wins over
    // hovered.
    if (underMouse() || isDown()) {
        painter.fillRect(rect(), colors::withOpacity(QColor::fromRgba(colors::kText), isDown() ? 0.08 : 0.04));
    }
    painter.setPen(QColor::fromRgba(colors::kText));
    // In a row 300 wide the text ends at 272 and the chevron covers 276 to 296, so a long label
    // stops 4 pixels before it.
    painter.drawText(rect().adjusted(4, 0, -kChevronSize - 8, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    const QPixmap chevron =
        report_detail::glyphPixmap(black_box::Glyph::chevronRight, colors::kSecondaryText, kChevronSize);
    painter.drawPixmap(QRect(width() - kChevronSize - 4, (height() - kChevronSize) / 2, kChevronSize, kChevronSize),
                       chevron);
    // Nothing of the base class is painted here, so the keyboard focus has to be drawn by hand.
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

void ChevronRow::keyPressEvent(QKeyEvent* event) {
    // The base class handles Space. Return and the keypad's Enter are answered here through
    // click(), which emits the same clicked signal as the mouse.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

}  // namespace quil::update_page
