#pragma once

#include <QSizeF>

#include <optional>

class QPainter;

namespace quil {

// The dial of the speed test page: two logarithmic gauges meeting at the top, download up the
// left side in the accent red and upload up the right side in light grey, with ticks and the
// marks "0", "10" and "100". 9 Mbit/s fills a third of a gauge, 99 two thirds, 999 and more the
// whole. A painter the page uses directly, made anew on each of its builds; it draws in a square
// box whose width alone sets the sizes, its labels at a fixed text scale of 1.
class SpeedDial {
public:
    struct Inputs {
        // Mbit/s; absent while not measured yet.
        std::optional<double> downloadMbps;
        std::optional<double> uploadMbps;

        friend bool operator==(const Inputs&, const Inputs&) = default;
    };

    explicit SpeedDial(Inputs inputs) : m_inputs(inputs) {}

    const Inputs& inputs() const { return m_inputs; }
    bool shouldRepaint(const SpeedDial& old) const { return !(m_inputs == old.m_inputs); }
    void paint(QPainter& painter, QSizeF size) const;

    // The share of a gauge `mbps` fills: log10(mbps + 1) / 3, held to 0..1 (0 for no speed).
    static double fill(double mbps);

private:
    Inputs m_inputs;
};

}  // namespace quil
