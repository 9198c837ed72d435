/*
 * Shows a picture that can be zoomed and dragged. The whole state is m_scale, relative to the
 * fitted size, and m_offset, the distance of the picture's centre from the widget's centre. Wheel,
 * pinch, keys and mouse all end in zoomAt, panBy or reset, and clampOffset then keeps the picture
 * from being dragged out of view. Painting derives the picture's rectangle from these two values
 * and the current widget size.
 */
#include "app/quil/ui/guide/zoom_pan_view.h"

#include "app/quil/ui/guide/guide_shot.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace quil {

namespace {

// One notch of a wheel (120 eighths of a degree) zooms by about a fifth.
constexpr double kWheelBase = 1.0015;
// Zooming out divides by the same step, so plus and then minus restores the scale unless a limit
// cut one of them short.
constexpr double kKeyStep = 1.25;

}  // namespace

ZoomPanView::ZoomPanView(QPixmap picture, QWidget* parent) : QWidget(parent), m_picture(std::move(picture)) {
    setObjectName(QStringLiteral("guide-shot-viewer"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::OpenHandCursor);
    if (m_picture.isNull()) {
        auto* box = new QVBoxLayout(this);
        box->addWidget(GuideShot::unavailableLabel(this), 0, Qt::AlignCenter);
    }
}

QRectF ZoomPanView::fittedRect() const {
    return GuideShot::fitted(m_picture.deviceIndependentSize(), QRectF(rect()));
}

QRectF ZoomPanView::pictureRect() const {
    const QRectF fitted = fittedRect();
    QRectF shown(QPointF(), fitted.size() * m_scale);
    shown.moveCenter(QRectF(rect()).center() + m_offset);
    return shown;
}

// The condition on `factor` also turns away NaN. With the centre at 200, no offset and scale 1,
// doubling at x = 300 gives a point of 100 and an offset of -100, so that point is drawn at 200 -
// 100 + 200 = 300 again.
void ZoomPanView::zoomAt(QPointF at, double factor) {
    if (m_picture.isNull() || !(factor > 0.0)) {
        return;
    }
    // Limited before the offset is worked out: at a limit `next` equals m_scale, and the picture
    // stays put instead of sliding.
    const double next = std::clamp(m_scale * factor, kMinScale, kMaxScale);
    const QPointF centre = QRectF(rect()).center();
    // The picture's point under `at`, in unscaled units from the picture's centre, stays there.
    const QPointF point = (at - centre - m_offset) / m_scale;
    m_offset = at - centre - point * next;
    m_scale = next;
    clampOffset();
    update();
}

void ZoomPanView::panBy(QPointF delta) {
    m_offset += delta;
    clampOffset();
    update();
}

void ZoomPanView::reset() {
    m_scale = kMinScale;
    m_offset = {};
    update();
}

// The offset may reach half of what sticks out: a picture shown 1000 wide in a view of 400 can
// move 300 either way. One that fits has no room and is held at the centre, separately for each
// axis.
void ZoomPanView::clampOffset() {
    const QSizeF shown = fittedRect().size() * m_scale;
    const double spareX = std::max(0.0, (shown.width() - width()) / 2.0);
    const double spareY = std::max(0.0, (shown.height() - height()) / 2.0);
    m_offset.setX(std::clamp(m_offset.x(), -spareX, spareX));
    m_offset.setY(std::clamp(m_offset.y(), -spareY, spareY));
}

bool ZoomPanView::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture reports a relative change, so a value of 0.05 becomes a factor of 1.05.
            zoomAt(gesture->position(), 1.0 + gesture->value());
            return true;
        }
        if (gesture->gestureType() == Qt::SmartZoomNativeGesture) {
            reset();
            return true;
        }
    }
    return QWidget::event(event);
}

void ZoomPanView::paintEvent(QPaintEvent*) {
    if (m_picture.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(pictureRect(), m_picture, m_picture.rect());
}

void ZoomPanView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The fitted size follows the widget's, so an offset allowed before may now be too large. The
    // scale is kept.
    clampOffset();
}

void ZoomPanView::wheelEvent(QWheelEvent* event) {
    const QPoint turn = event->angleDelta();
    // A purely sideways turn is left for the parent widget.
    if (turn.y() == 0) {
        event->ignore();
        return;
    }
    // A power makes small steps add up: eight turns of 15 zoom as much as one of 120, and turning
    // back undoes it.
    zoomAt(event->position(), std::pow(kWheelBase, turn.y()));
    event->accept();
}

void ZoomPanView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_dragFrom = event->position();
    setCursor(Qt::ClosedHandCursor);
}

void ZoomPanView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragFrom) {
        return;
    }
    panBy(event->position() - *m_dragFrom);
    // Moves the start along, so the next event adds only the new distance.
    m_dragFrom = event->position();
}

void ZoomPanView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_dragFrom.reset();
        setCursor(Qt::OpenHandCursor);
    }
}

// Doesn't set m_dragFrom, so the second press of a double click starts no drag.
void ZoomPanView::mouseDoubleClickEvent(QMouseEvent*) {
    reset();
}

void ZoomPanView::keyPressEvent(QKeyEvent* event) {
    const QPointF centre = QRectF(rect()).center();
    switch (event->key()) {
        case Qt::Key_Plus:
        // Accepts the equals key too, since plus often shares that key and needs Shift.
        case Qt::Key_Equal: zoomAt(centre, kKeyStep); return;
        case Qt::Key_Minus: zoomAt(centre, 1.0 / kKeyStep); return;
        case Qt::Key_0: reset(); return;
        default: QWidget::keyPressEvent(event);
    }
}

}  // namespace quil
