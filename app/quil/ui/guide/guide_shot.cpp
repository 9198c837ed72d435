/*
 * Shows a screenshot as a button of fixed height, with the picture scaled into it at paint time.
 * Whether the picture loaded is settled in the constructor: if not, a label takes its place and
 * painting skips the picture, while clicks and keys go on working. The fitting rule and the
 * fallback label are static, and the zoom view uses them too.
 */
#include "app/quil/ui/guide/guide_shot.h"

#include "app/quil/ui/report_detail_pieces.h"
#include "app/quil/ui/theme/quil_colors.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace quil {

GuideShot::GuideShot(const QString& path, const QString& title, int height, QWidget* parent)
    : QAbstractButton(parent), m_picture(path), m_height(height) {
    setObjectName(QStringLiteral("guide-shot"));
    setAccessibleName(QStringLiteral("Увеличить снимок: ") + title);
    setToolTip(accessibleName());
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(m_height);
    if (!available()) {
        auto* box = new QVBoxLayout(this);
        box->addWidget(unavailableLabel(this), 0, Qt::AlignCenter);
    }
}

// Small pictures are enlarged as well. For 800 × 1600 in a box of 640 × 360 the height decides:
// the factor is 0.225, the result 180 × 360, and it starts 230 from the left. An empty picture or
// box gives a rectangle of no size at the centre.
QRectF GuideShot::fitted(QSizeF picture, const QRectF& box) {
    if (picture.isEmpty() || box.isEmpty()) {
        return {box.center(), QSizeF()};
    }
    picture.scale(box.size(), Qt::KeepAspectRatio);
    QRectF place(QPointF(), picture);
    place.moveCenter(box.center());
    return place;
}

QLabel* GuideShot::unavailableLabel(QWidget* parent) {
    auto* label = report_detail::textLabel(kUnavailable, report_detail::theme().bodyMedium, colors::kSecondaryText,
                                           parent, "guide-shot-unavailable");
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QSize GuideShot::sizeHint() const {
    return {320, m_height};
}

void GuideShot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (available()) {
        // The target is in the widget's units, while the source rectangle is in the pixmap's own
        // pixels; the two differ for a high-density picture.
        painter.drawPixmap(fitted(m_picture.deviceIndependentSize(), rect()), m_picture, m_picture.rect());
    }
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

// Makes Enter act like a click; Space is already handled by the base class.
void GuideShot::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

}  // namespace quil
