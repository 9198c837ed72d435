#pragma once

#include "app/quil/domain/diagnostics.h"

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
    // Only the reading's two speeds are kept (Mbit/s, each absent while not measured yet).
    explicit SpeedDial(const SpeedReading& reading)
        : m_downloadMbps(reading.downloadMbps), m_uploadMbps(reading.uploadMbps) {}

    std::optional<double> downloadMbps() const { return m_downloadMbps; }
    std::optional<double> uploadMbps() const { return m_uploadMbps; }
    // A reading with other speeds draws otherwise; one that differs elsewhere draws the same.
    bool shouldRepaint(const SpeedDial& old) const {
        return m_downloadMbps != old.m_downloadMbps || m_uploadMbps != old.m_uploadMbps;
    }
    void paint(QPainter& painter, QSizeF size) const;

    // The share of a gauge `mbps` fills: log10(mbps + 1) / 3, held to 0..1 (0 for no speed).
    static double fill(double mbps);

private:
    std::optional<double> m_downloadMbps;
    std::optional<double> m_uploadMbps;
};

}  // namespace quil
