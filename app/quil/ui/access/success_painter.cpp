/*
 * Draws one frame of a fireworks animation from nothing but a progress value. paint() turns the
 * overall progress into local progress for each burst, skips the bursts that are not running, and
 * draws a fading glow with the sparks over it. Sparks are recomputed on each call from a fixed
 * seed, and sparkPosition() gives both ends of a trail by evaluating the same flight at two
 * moments.
 */
#include "app/quil/ui/access/success_painter.h"

#include "app/quil/ui/theme/quil_colors.h"

#include <QPainter>
#include <QRadialGradient>

#include <cmath>
#include <numbers>
#include <random>

namespace quil {

namespace {

constexpr double kGlowOpacity = 0.23;
constexpr double kGlowRadius = 0.12;
constexpr double kTrailOpacity = 0.65;
constexpr double kFadeExponent = 0.65;
constexpr double kFlightExponent = 2.3;
constexpr double kDrop = 0.13;
constexpr double kSpread = 0.16;

// Uniform numbers in [0, 1) from a seeded Mersenne twister, made from its bits alone so every
// standard library draws the same ones.
class Uniform {
public:
    explicit Uniform(std::uint32_t seed) : m_engine(seed) {}
    // Dropping the low 8 bits leaves a 24-bit number, and dividing by 2^24 keeps the result below
    // 1: the largest is 16777215 / 16777216.
    double next() { return static_cast<double>(m_engine() >> 8) / 16777216.0; }

private:
    std::mt19937 m_engine;
};

}  // namespace

const std::array<SuccessPainter::Burst, 5>& SuccessPainter::bursts() {
    static const std::array<Burst, 5> table{{
        {{0.28, 0.36}, 0.02, 34, 0.92},
        {{0.75, 0.28}, 0.14, 29, 0.76},
        {{0.53, 0.62}, 0.28, 40, 1.0},
        {{0.2, 0.72}, 0.4, 20, 0.58},
        {{0.83, 0.68}, 0.47, 23, 0.62},
    }};
    return table;
}

const std::array<QColor, 4>& SuccessPainter::palette() {
    static const std::array<QColor, 4> colours{QColor(0xFF, 0x75, 0x67), QColor(0xE3, 0x4F, 0x43),
                                              QColor(0xBF, 0x30, 0x2B), QColor(0xFF, 0xB4, 0xA0)};
    return colours;
}

std::vector<SuccessPainter::Spark> SuccessPainter::sparks(int index, double side) {
    const Burst& burst = bursts().at(static_cast<std::size_t>(index));
    // The seed depends on the index alone: burst 0 gets 71, burst 1 gets 208. The order of the
    // next() calls below is part of the picture, since adding or moving one changes the sparks
    // that follow.
    Uniform random(static_cast<std::uint32_t>(71 + 137 * index));
    std::vector<Spark> sparks;
    sparks.reserve(static_cast<std::size_t>(burst.sparks));
    for (int j = 0; j < burst.sparks; ++j) {
        Spark spark;
        // Even spacing round the circle plus a jitter of up to 0.08 radians either way; with 34
        // sparks the even step is about 0.185.
        spark.direction = j * 2.0 * std::numbers::pi / burst.sparks + (random.next() - 0.5) * kSpread;
        // Between 0.16 and 0.35 of the shorter side, times the burst's scale.
        spark.reach = (random.next() * 0.19 + 0.16) * burst.scale * side;
        spark.color = palette().at(std::min<std::size_t>(static_cast<std::size_t>(random.next() * 4.0), 3));
        spark.trailWidth = random.next() * 0.8 + 0.8;
        spark.headRadius = random.next() * 0.65 + 1.0;
        sparks.push_back(spark);
    }
    return sparks;
}

QPointF SuccessPainter::sparkPosition(QPointF centre, const Spark& spark, double side, double q) {
    // Fast at first, then slowing: at q = 0.5 a spark has covered about 80 % of its reach. The
    // fall added below grows with q squared, so it shows mainly late in the flight.
    const double travelled = spark.reach * (1.0 - std::pow(1.0 - q, kFlightExponent));
    return centre + QPointF(std::cos(spark.direction), std::sin(spark.direction)) * travelled +
           QPointF(0.0, kDrop * side * q * q);
}

void SuccessPainter::paint(QPainter& painter, QSizeF size) const {
    const double side = std::min(size.width(), size.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < static_cast<int>(bursts().size()); ++i) {
        const Burst& burst = bursts()[static_cast<std::size_t>(i)];
        const double p = localProgress(burst, m_progress);
        // Written as a negation so that a NaN progress is skipped too. Past this point 1 - p is
        // positive, which the fractional powers need.
        if (!(p > 0.0 && p < 1.0)) {
            continue;
        }
        const double fade = std::pow(1.0 - p, kFadeExponent);
        const QPointF centre(burst.centre.x() * size.width(), burst.centre.y() * size.height());

        const double glowRadius = kGlowRadius * side * burst.scale;
        QRadialGradient glow(centre, glowRadius);
        const QColor glowColor = palette()[static_cast<std::size_t>(i % 4)];
        glow.setColorAt(0.0, colors::withOpacity(glowColor, kGlowOpacity * fade));
        glow.setColorAt(1.0, colors::withOpacity(glowColor, 0.0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(centre, glowRadius, glowRadius);

        for (const Spark& spark : sparks(i, side)) {
            const QPointF head = sparkPosition(centre, spark, side, p);
            // Early in a burst the tail stays at the centre: at p = 0.05 the start would be -0.025
            // and is held at 0.
            const QPointF tail = sparkPosition(centre, spark, side, std::max(p - kTrailLength, 0.0));
            QPen trail(colors::withOpacity(spark.color, kTrailOpacity * fade), spark.trailWidth);
            trail.setCapStyle(Qt::RoundCap);
            painter.setPen(trail);
            painter.setBrush(Qt::NoBrush);
            painter.drawLine(tail, head);
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors::withOpacity(spark.color, fade));
            painter.drawEllipse(head, spark.headRadius, spark.headRadius);
        }
    }
    painter.restore();
}

}  // namespace quil
