#pragma once

#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"

#include <QPainter>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

// A painted layer of its own: a widget that draws its painter over the whole of its box and
// repaints alone, on every change of the Motions it follows and when a new painter differs from
// the one it holds. It takes no pointer input or focus and is hidden from accessibility; its key
// is its object name.
//
// `Painter` is a value made anew on each configuration, with
//   bool shouldRepaint(const Painter& old) const;  and  void paint(QPainter&, QSizeF) const;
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

    // Repaints on every frame of `motion`, which must outlive the layer or be its descendant.
    void follow(const Motion* motion) { QObject::connect(motion, &Motion::changed, this, qOverload<>(&QWidget::update)); }

    // The same, but while `motion` cycles at most once every `interval` on `clock` (which must
    // outlive the layer): a slow cycle moves too little between the driver's frames to be worth
    // the window's repaint under and over the layer. A jump, a freeze or a run that does not
    // cycle repaints at once. `repaint` stands in for repainting the whole layer.
    void follow(const Motion* motion, Duration interval, const Clock& clock) {
        follow(motion, interval, clock, [this] { update(); });
    }
    void follow(const Motion* motion, Duration interval, const Clock& clock, std::function<void()> repaint) {
        auto last = std::make_shared<std::optional<MonoTime>>();
        QObject::connect(motion, &Motion::changed, this, [motion, interval, &clock, last, repaint]() {
            const MonoTime now = clock.monotonicNow();
            if (motion->isCycling() && *last && now - **last < interval) {
                return;
            }
            *last = now;
            repaint();
        });
        // A freeze changes no value, but the last frame drawn may be older than the place it froze at.
        QObject::connect(motion, &Motion::runEnded, this, [&clock, last, repaint]() {
            if (*last != clock.monotonicNow()) {
                *last = clock.monotonicNow();
                repaint();
            }
        });
    }

    const Painter& painter() const { return m_painter; }
    void setPainter(Painter painter) {
        const bool repaint = painter.shouldRepaint(m_painter);
        m_painter = std::move(painter);
        if (repaint) {
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        m_painter.paint(painter, QSizeF(size()));
    }

private:
    Painter m_painter;
};

}  // namespace quil
