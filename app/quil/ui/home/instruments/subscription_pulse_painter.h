#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

class QPainter;

namespace quil {

class Motion;

// Draws one frame of the refresh wave: the home's background gradient fading in over the
// content, and three red rings growing from the wave's origin until they pass the farthest
// corner, with the source's oval (the power button) left uncovered. Nothing at progress 0 or 1.
class SubscriptionPulsePainter {
public:
    struct Inputs {
        // The wave's progress; compared by identity. Null reads as 0.
        const Motion* progress = nullptr;
        // The rings' centre relative to the box, each coordinate in 0..1.
        QPointF origin{0.9, 0.1};
        // The source's rectangle in the box's coordinates.
        QRectF source;
    };

    explicit SubscriptionPulsePainter(Inputs inputs) : m_inputs(inputs) {}

    const Inputs& inputs() const { return m_inputs; }
    bool shouldRepaint(const SubscriptionPulsePainter& old) const;
    void paint(QPainter& painter, QSizeF size) const;
    static void paint(QPainter& painter, QSizeF size, double progress, QPointF origin, const QRectF& source);
    // Nothing to draw: no wave runs, or the box is empty.
    bool blank(QSizeF size) const;

    // How strongly the backdrop covers the content at progress `v`: it rises over the first
    // tenth, holds 1 and falls over the last 18 %, along the standard ease-in-out curve.
    static double backdropOpacity(double v);
    // The rings' width in a box of `size`: 0.17 × the shorter side, kept within 42..88.
    static double ringWidth(QSizeF size);

private:
    Inputs m_inputs;
};

}  // namespace quil
