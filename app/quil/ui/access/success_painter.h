#pragma once

#include <QColor>
#include <QPointF>
#include <QSizeF>

#include <array>
#include <vector>

class QPainter;

namespace quil {

// The success screen's fireworks at one progress of its animation: five bursts of sparks, each
// starting at its own time, flying out from its centre with a glow behind it, falling a little
// and fading. The sparks come from a generator seeded per burst, so every frame draws the same
// ones. A value made anew for each progress.
class SuccessPainter {
public:
    struct Burst {
        QPointF centre;  // fractions of the width and the height
        double start = 0.0;
        int sparks = 0;
        double scale = 1.0;
    };
    struct Spark {
        double direction = 0.0;  // radians, clockwise from three o'clock (y grows downwards)
        double reach = 0.0;      // logical pixels
        QColor color;
        double trailWidth = 0.0;
        double headRadius = 0.0;
    };

    // The share of the animation one burst lasts.
    static constexpr double kBurstLength = 0.48;
    // How far behind the head a trail starts, in local progress.
    static constexpr double kTrailLength = 0.075;

    explicit SuccessPainter(double progress) : m_progress(progress) {}

    double progress() const { return m_progress; }
    bool shouldRepaint(const SuccessPainter& old) const { return old.m_progress != m_progress; }
    // Draws into a box of `size` at the painter's origin.
    void paint(QPainter& painter, QSizeF size) const;

    static const std::array<Burst, 5>& bursts();
    static const std::array<QColor, 4>& palette();
    // The sparks of burst `index` in a drawing whose shorter side is `side`.
    static std::vector<Spark> sparks(int index, double side);
    // Where `spark` of a burst centred at `centre` is at local progress `q`.
    static QPointF sparkPosition(QPointF centre, const Spark& spark, double side, double q);
    // The burst's local progress at the animation's progress `t`; it is drawn only inside (0, 1).
    static double localProgress(const Burst& burst, double t) { return (t - burst.start) / kBurstLength; }

private:
    double m_progress;
};

}  // namespace quil
