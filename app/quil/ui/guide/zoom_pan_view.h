#pragma once

#include <QPixmap>
#include <QPointF>
#include <QWidget>

#include <optional>

namespace quil {

// A picture the user can zoom and pan: it starts fitted to the view and centred; the wheel (or a
// pinch on a touchpad) zooms around the pointer, a drag pans, a double click or the key 0 returns
// to the fitted picture, + and - zoom around the centre. The picture never leaves the view while
// it is larger than the view, and stays centred along a side where it is smaller.
class ZoomPanView final : public QWidget {
    Q_OBJECT
public:
    static constexpr double kMinScale = 1.0;
    static constexpr double kMaxScale = 4.0;

    explicit ZoomPanView(QPixmap picture, QWidget* parent = nullptr);

    double scale() const { return m_scale; }
    QPointF offset() const { return m_offset; }
    // Where the picture is drawn now.
    QRectF pictureRect() const;

    // Multiplies the scale by `factor` (kept within its limits), keeping the picture's point under
    // `at` in place.
    void zoomAt(QPointF at, double factor);
    void panBy(QPointF delta);
    void reset();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QRectF fittedRect() const;
    void clampOffset();

    QPixmap m_picture;
    double m_scale = kMinScale;
    // The picture's centre from the view's centre.
    QPointF m_offset;
    std::optional<QPointF> m_dragFrom;
};

}  // namespace quil
