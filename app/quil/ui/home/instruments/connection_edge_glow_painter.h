#pragma once

#include <QColor>
#include <QSizeF>

class QPainter;

namespace quil {

class Motion;

// Draws one frame of the connection flash: bands of `color` fading inwards from all four edges
// of a box with rounded corners, and a thin outline, at an intensity that rises to its peak
// halfway through the progress and falls back to nothing. Nothing at progress 0 or 1.
class ConnectionEdgeGlowPainter {
public:
    struct Inputs {
        // The flash's progress; compared by identity. Null reads as 0.
        const Motion* progress = nullptr;
        QColor color;
    };

    explicit ConnectionEdgeGlowPainter(Inputs inputs) : m_inputs(inputs) {}

    const Inputs& inputs() const { return m_inputs; }
    bool shouldRepaint(const ConnectionEdgeGlowPainter& old) const;
    void paint(QPainter& painter, QSizeF size) const;
    static void paint(QPainter& painter, QSizeF size, double progress, const QColor& color);
    // Nothing to draw: no flash runs, or the box is empty.
    bool blank(QSizeF size) const;

    // sin²(π · x) with x clamped to 0..1.
    static double intensity(double progress);
    // min(0.09 × the shorter side, 40).
    static double cornerRadius(QSizeF size);
    // min(0.28 × the shorter side, 150).
    static double bandDepth(QSizeF size);

private:
    Inputs m_inputs;
};

}  // namespace quil
