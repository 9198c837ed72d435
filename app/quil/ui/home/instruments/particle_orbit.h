#pragma once

#include <QColor>
#include <QRectF>
#include <QRegion>
#include <QSizeF>

class QPainter;

namespace quil {

// The rings of particles around the power button: 17 wavy rings of 150 dots each, two bright
// arcs travelling around them and ripples moving across them as the phase grows. Every term
// comes back to where it started when the phase has grown by 10π, so the home's orbit animation
// (one 60 s cycle from 0 to 10π) joins seamlessly onto its next cycle.
//
// A painter the home uses directly, made anew on each of its builds; it draws in a square box
// whose width alone sets the sizes. Per dot it only multiplies and adds: the sines and cosines of
// the dots' angles and the rings' offsets come from two tables made once and shared, combined
// with the phase's few by the angle-sum identities.
class ParticleOrbit {
public:
    static constexpr int kRings = 17;
    static constexpr int kDotsPerRing = 150;
    static constexpr QRgb kIdleColor = 0xFF565459;

    struct Inputs {
        // Radians; the home passes 10π times its orbit animation's value.
        double phase = 0.0;
        bool connected = false;
        // Smart violet while the Smart mode is selected, else the deep red.
        QColor color;
    };

    explicit ParticleOrbit(Inputs inputs) : m_inputs(inputs) {}

    const Inputs& inputs() const { return m_inputs; }
    // The middle of a box of `size` that no dot reaches at any phase, as a few whole-pixel
    // rectangles inside the disc the innermost ring's ripples leave free (empty when the box is
    // too small for one): a new phase changes no pixel inside it.
    static QRegion clearCentre(QSizeF size);
    // The dots' colour: `color` while connected, else grey.
    QColor particleColor() const;
    // Whether a painter replacing `old` draws something else: another phase (or one that is not
    // a number), another connection state or another colour.
    bool shouldRepaint(const ParticleOrbit& old) const;
    void paint(QPainter& painter, QSizeF size) const;
    // paint() in its two parts: the soft halo under the rings, which the phase does not move,
    // then the dots. A layer keeps the halo and draws only the dots on each frame.
    void paintHalo(QPainter& painter, QSizeF size) const;
    void paintDots(QPainter& painter, QSizeF size) const;

private:
    Inputs m_inputs;
};

}  // namespace quil
