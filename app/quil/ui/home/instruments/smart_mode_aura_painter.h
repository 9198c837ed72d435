#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <array>
#include <vector>

class QImage;
class QPainter;

namespace quil {

class Motion;

// Draws the Smart mode's aura: soft violet lobes along the left and right edges that breathe
// with the ambience phase, and while the activation sweep runs a bright lobe rising from the
// bottom edge to the top on both sides. Nothing while Smart is not selected.
class SmartModeAuraPainter {
public:
    struct Inputs {
        bool active = false;
        // The activation sweep's progress and the ambience phase; compared by identity. Null
        // reads as 0.
        const Motion* activation = nullptr;
        const Motion* ambience = nullptr;
    };

    explicit SmartModeAuraPainter(Inputs inputs) : m_inputs(inputs) {}

    const Inputs& inputs() const { return m_inputs; }
    bool shouldRepaint(const SmartModeAuraPainter& old) const;
    void paint(QPainter& painter, QSizeF size) const;
    // Paints with an explicit sweep progress and ambience phase, clipped to the box.
    static void paint(QPainter& painter, QSizeF size, bool active, double activation, double ambience);
    // The same lobes unclipped: they reach past the box's edges, where a scaled-down drawing
    // needs them to interpolate the pixels along the edges.
    static void paintLobes(QPainter& painter, QSizeF size, bool active, double activation, double ambience);
    // The same lobes computed pixel by pixel into `image` (premultiplied ARGB, cleared first),
    // whose pixel (i, j) stands for the point `origin` + (i + ½, j + ½) · `step` of the box: what
    // paintLobes draws there to within a step of colour, without the painter's cost of setting
    // up each lobe's path and gradient (a kept, scaled-down frame is small, and drawn often).
    static void fillLobes(QImage& image, QPointF origin, double step, QSizeF size, bool active, double activation,
                          double ambience);

    // The two bands along the left and right edges, full height, outside which nothing is ever
    // painted at this size, whatever the phase or the sweep.
    static std::array<QRectF, 2> lobeBands(QSizeF size);

    // One lobe: an ellipse about `centre` with `radii`, `color` at the centre fading smoothly
    // (1 − (3u² − 2u³) of its alpha, in 25 even steps) to nothing at the rim.
    static void paintLobe(QPainter& painter, QPointF centre, QSizeF radii, const QColor& color);

private:
    struct Lobe {
        QPointF centre;
        QSizeF radii;
        QColor color;
    };
    // The lobes of a frame in the order they are drawn.
    static std::vector<Lobe> lobes(QSizeF size, bool active, double activation, double ambience);

    Inputs m_inputs;
};

}  // namespace quil
