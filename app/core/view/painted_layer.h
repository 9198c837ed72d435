#pragma once

#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"

#include <QPainter>
#include <QRegion>
#include <QWidget>

#include <concepts>

namespace quil {

// A painted layer of its own: a widget that draws its painter over the whole of its box and
// repaints alone, on every change of the Motions it follows and when a new painter differs from
// the one it holds. It takes no pointer input or focus and is hidden from accessibility; its key
// is its object name.
//
// `Painter` is a value made anew on each configuration, with
//   bool shouldRepaint(const Painter& old) const;  and  void paint(QPainter&, QSizeF) const;
// and optionally  bool blank(QSizeF) const;  true when it would draw nothing at all: a layer over
// the whole window that is idle most of the time then costs no painter on every repaint under it.
template <typename Painter>
class PaintedLayer : public QWidget {
public:
    PaintedLayer(Painter painter, const char* key, QWidget* parent = nullptr)
        : QWidget(parent), m_painter(std::move(painter)) {
        setObjectName(QString::fromLatin1(key));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hideFromAccessibility(this);
    }

    // Repaints on every frame of `motion` (a slow cycle's frames are spaced by the Motion itself),
    // which must outlive the layer or be its descendant.
    void follow(const Motion* motion) { QObject::connect(motion, &Motion::changed, this, qOverload<>(&QWidget::update)); }

    const Painter& painter() const { return m_painter; }
    void setPainter(Painter painter) { setPainter(std::move(painter), rect()); }
    // The same, repainting only `changed` (the layer's coordinates) when the new painter differs:
    // the caller knows that nothing outside it moves.
    void setPainter(Painter painter, const QRegion& changed) {
        const bool repaint = painter.shouldRepaint(m_painter);
        m_painter = std::move(painter);
        if (repaint) {
            update(changed);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if constexpr (requires(const Painter& idle, QSizeF box) { { idle.blank(box) } -> std::convertible_to<bool>; }) {
            if (m_painter.blank(QSizeF(size()))) {
                return;
            }
        }
        QPainter painter(this);
        m_painter.paint(painter, QSizeF(size()));
    }

private:
    Painter m_painter;
};

}  // namespace quil
