/*
 * Draws the particle orbit into images and compares them with stored pictures, with each other and
 * with the limits its dots must keep. Most tests go through the free paint() helper, while others
 * call paintHalo and paintDots on their own to tell the two layers apart. Together they pin the
 * period of the phase, the agreement between the ways of drawing a disc, the centre left free of
 * dots, and when a repaint is due.
 */
#include "app/quil/ui/home/instruments/particle_orbit.h"

#include "app/quil/ui/theme/quil_colors.h"
#include "tests/support/golden_image.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

namespace quil {
namespace {

constexpr double kPi = std::numbers::pi;
const QColor kViolet = QColor::fromRgba(colors::kSmartViolet);

// Gives a square, transparent start and ends the painter before converting, so the drawing is
// complete when the pixels are read.
QImage paint(double phase, bool connected, const QColor& color = kViolet, int width = 240) {
    QImage image(width, width, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    ParticleOrbit({.phase = phase, .connected = connected, .color = color}).paint(painter, QSizeF(width, width));
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

TEST(ParticleOrbitTest, DrawsTheRingsConnectedAndNot) {
    EXPECT_TRUE(test::matchesGolden(paint(1.3, true), QStringLiteral("particle_orbit_connected")));
    EXPECT_TRUE(test::matchesGolden(paint(1.3, false), QStringLiteral("particle_orbit_idle")));
    EXPECT_TRUE(test::matchesGolden(paint(1.3, true, QColor::fromRgba(colors::kDeepRed)),
                                    QStringLiteral("particle_orbit_connected_outside_smart")));
}

// The images are compared without tolerance, so a jump where the phase wraps would show. 30π is
// three whole periods, while π is a tenth of one and has to look different.
TEST(ParticleOrbitTest, OnePeriodOfTenPiDrawsExactlyWhatTheStartDraws) {
    EXPECT_EQ(paint(10 * kPi, true), paint(0.0, true));
    EXPECT_EQ(paint(30 * kPi, false), paint(0.0, false));
    EXPECT_NE(paint(kPi, true), paint(0.0, true)) << "the shapes move within the period";
}

TEST(ParticleOrbitTest, StampedDiscsLookLikeDiscsDrawnOneByOne) {
    // A turn by a full circle leaves everything in place but is no plain offset, so each disc is
    // drawn on its own.
    QImage drawn(240, 240, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    // Moves the middle to the origin, turns, and moves back, so the full turn happens about the
    // orbit's centre and every disc keeps its place.
    painter.translate(120, 120);
    painter.rotate(360);
    painter.translate(-120, -120);
    ParticleOrbit({.phase = 1.3, .connected = true, .color = kViolet}).paint(painter, QSizeF(240, 240));
    painter.end();
    EXPECT_TRUE(test::looksAlike(drawn, paint(1.3, true), {.channel = 40, .pixels = 0.01}));
}

TEST(ParticleOrbitTest, DiscsBlendedIntoAnImageMatchTheDiscsThePainterStamps) {
    // A clip, even one that hides nothing, sends every disc through the painter; without one
    // they go straight into the image's pixels, the rings cut off at its edges in both.
    for (const int box : {240, 300}) {
        const auto draw = [box](bool clipped) {
            QImage image(240, 240, QImage::Format_ARGB32_Premultiplied);
            // A partly opaque background makes both ways blend with colour and alpha already
            // there, which a transparent image would not test.
            image.fill(QColor(20, 18, 22, 200));
            QPainter painter(&image);
            if (clipped) {
                // Set before the translate, so it is in image coordinates and covers all 240 px
                // for either box.
                painter.setClipRect(QRect(-10, -10, 400, 400));
            }
            // Centres the box on the image. For 300 the offset is -30, and with R = 0.47 · 300 =
            // 141 the outer ring at 0.94 R lies about 133 px out, past the 120 px to the edge, so
            // discs are cut there.
            painter.translate((240 - box) / 2, (240 - box) / 2);
            ParticleOrbit({.phase = 2.2, .connected = true, .color = kViolet}).paintDots(painter, QSizeF(box, box));
            painter.end();
            return image;
        };
        const QImage direct = draw(false);
        QImage background(240, 240, QImage::Format_ARGB32_Premultiplied);
        background.fill(QColor(20, 18, 22, 200));
        // Without this check, two images with no dots at all would pass the comparison below.
        EXPECT_FALSE(test::looksAlike(direct, background, {.channel = 2, .pixels = 0.01})) << "the dots are drawn";
        EXPECT_TRUE(test::looksAlike(direct, draw(true), {.channel = 4, .pixels = 0})) << box;
    }
}

TEST(ParticleOrbitTest, TheHaloAndTheDotsMakeTheWholeOrbit) {
    const ParticleOrbit orbit({.phase = 0.9, .connected = true, .color = kViolet});
    QImage parts(240, 240, QImage::Format_ARGB32_Premultiplied);
    parts.fill(Qt::transparent);
    QPainter painter(&parts);
    // The halo goes first, as the dots lie over it; the exact comparison depends on this order.
    orbit.paintHalo(painter, QSizeF(240, 240));
    orbit.paintDots(painter, QSizeF(240, 240));
    painter.end();
    EXPECT_EQ(parts.convertToFormat(QImage::Format_ARGB32), paint(0.9, true));
}

TEST(ParticleOrbitTest, ADenserScreenDrawsTheSameOrbitFiner) {
    QImage dense(480, 480, QImage::Format_ARGB32_Premultiplied);
    // With a ratio of 2 the 480 px image measures 240 units, so the orbit is painted at size 240
    // and lands on twice the pixels. The ratio goes back to 1 before the comparison, which is
    // pixel by pixel with an orbit drawn at 480.
    dense.setDevicePixelRatio(2.0);
    dense.fill(Qt::transparent);
    QPainter painter(&dense);
    ParticleOrbit({.phase = 1.3, .connected = true, .color = kViolet}).paint(painter, QSizeF(240, 240));
    painter.end();
    dense.setDevicePixelRatio(1.0);
    EXPECT_TRUE(test::looksAlike(dense, paint(1.3, true, kViolet, 480), {.channel = 12, .pixels = 0.002}));
}

TEST(ParticleOrbitTest, TheDotsLieWithinTheRingsBand) {
    const QImage image = paint(2.0, true, kViolet, 350);
    // R is 164.5 px here. The limits tested below, 0.62 R and 1.06 R, are about 102 and 174.4 px
    // from the middle, the outer one just inside the 175 px to the edge.
    const double radius = 0.47 * 350;
    int inner = 0;
    int outer = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) < 60) {
                continue;  // the halo at most
            }
            // Measured from the centre of the pixel, hence the 0.5, and in units of R.
            const double distance = std::hypot(x + 0.5 - 175, y + 0.5 - 175) / radius;
            // The ripples reach 0.07 · (t + 0.4) of R either way of the rings' 0.68..0.94 R.
            inner += distance < 0.62 ? 1 : 0;
            outer += distance > 1.06 ? 1 : 0;
        }
    }
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(outer, 0);
}

TEST(ParticleOrbitTest, NoDotReachesTheClearCentre) {
    for (const int width : {120, 350, 720}) {
        const QRegion centre = ParticleOrbit::clearCentre(QSizeF(width, width));
        ASSERT_GT(centre.boundingRect().width(), width / 2) << width;
        // Most of the free disc about the middle.
        const int square = width / 6;
        // Subtracting the region from a rectangle leaves nothing only when the rectangle lies
        // wholly inside it. For 120 px these are a 40 px square and a strip 60 px wide and 4 px
        // high, both about the middle.
        const int wide = width / 4;
        EXPECT_TRUE((QRegion(width / 2 - square, width / 2 - square, 2 * square, 2 * square) - centre).isEmpty());
        EXPECT_TRUE((QRegion(width / 2 - wide, width / 2 - 2, 2 * wide, 4) - centre).isEmpty());
        // Grows to hold every offending pixel and stays null when there is none, so one check
        // covers all phases and its message tells where to look.
        QRect reached;
        // Steps of π/4.1 end at 39/4.1 · π, about 9.5π, so the samples run through nearly all of
        // the 10π period.
        for (int step = 0; step < 40; ++step) {
            QImage image(width, width, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            ParticleOrbit({.phase = step * kPi / 4.1, .connected = true, .color = kViolet}).paintDots(painter, QSizeF(width, width));
            painter.end();
            for (int y = 0; y < width; ++y) {
                for (int x = 0; x < width; ++x) {
                    // Any alpha at all counts, unlike the threshold of 60 in the band test,
                    // because only the dots are painted and no halo has to be ignored.
                    if (qAlpha(image.pixel(x, y)) > 0 && centre.contains(QPoint(x, y))) {
                        reached |= QRect(x, y, 1, 1);
                    }
                }
            }
        }
        EXPECT_TRUE(reached.isNull()) << width << ": " << reached.x() << "," << reached.y();
    }
    // At a tiny size no centre is left, and the result is an empty region.
    EXPECT_TRUE(ParticleOrbit::clearCentre(QSizeF(4, 4)).isEmpty());
}

TEST(ParticleOrbitTest, IdleDotsAreGreyAndFainter) {
    const ParticleOrbit idle({.phase = 0, .connected = false, .color = kViolet});
    // The colour passed in is ignored while not connected.
    EXPECT_EQ(idle.particleColor(), QColor::fromRgba(0xFF565459));
    EXPECT_EQ(ParticleOrbit({.phase = 0, .connected = true, .color = kViolet}).particleColor(), kViolet);
    // Sums the alpha of all pixels, so fainter dots and a fainter halo both lower the result.
    const auto coverage = [](const QImage& image) {
        qint64 alpha = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                alpha += qAlpha(image.pixel(x, y));
            }
        }
        return static_cast<double>(alpha);
    };
    const QImage connected = paint(0.7, true, kViolet, 350);
    const QImage idleImage = paint(0.7, false, kViolet, 350);
    // Dots at 0.24..0.74 in place of 0.32..0.92 and a halo of 0.025 in place of 0.06.
    EXPECT_LT(coverage(idleImage), 0.85 * coverage(connected));
    // The single ratios explain the limits: 0.24/0.32 = 0.75 and 0.74/0.92 = 0.80 for the dots,
    // 0.025/0.06 = 0.42 for the halo. The whole has to fall between them, with a little room on
    // either side.
    EXPECT_GT(coverage(idleImage), 0.4 * coverage(connected));
    int grey = 0;
    for (int y = 0; y < idleImage.height(); ++y) {
        for (int x = 0; x < idleImage.width(); ++x) {
            const QColor pixel = QColor::fromRgba(idleImage.pixel(x, y));
            // Only solid dot pixels are judged, since at low alpha the colour read back is coarse.
            // The grey has red 0x56 and blue 0x59, 3 apart, well within the 8 allowed.
            if (pixel.alpha() > 120) {
                ++grey;
                EXPECT_LE(std::abs(pixel.red() - pixel.blue()), 8) << x << "," << y;
            }
        }
    }
    // Makes sure the loop really judged a fair number of pixels, as it would also pass with none.
    EXPECT_GT(grey, 200);
}

TEST(ParticleOrbitTest, RepaintsWhenAnInputDiffersOrThePhaseIsNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ParticleOrbit::Inputs base{.phase = 1.0, .connected = true, .color = kViolet};
    const struct {
        const char* name;
        std::function<void(ParticleOrbit::Inputs&)> change;
        bool repaint;
    } cases[] = {
        {"nothing", [](auto&) {}, false},
        {"phase", [](auto& i) { i.phase = 1.01; }, true},
        {"connected", [](auto& i) { i.connected = false; }, true},
        {"colour", [](auto& i) { i.color = QColor::fromRgba(colors::kDeepRed); }, true},
    };
    for (const auto& c : cases) {
        // Each case changes one field of a new copy, so a repaint can be traced to that field
        // alone.
        auto next = base;
        c.change(next);
        EXPECT_EQ(ParticleOrbit(next).shouldRepaint(ParticleOrbit(base)), c.repaint) << c.name;
    }
    auto notANumber = base;
    notANumber.phase = nan;
    // NaN is unequal even to itself, so two identical inputs still ask for a repaint.
    EXPECT_TRUE(ParticleOrbit(notANumber).shouldRepaint(ParticleOrbit(notANumber)));
    EXPECT_EQ(paint(nan, true), paint(nan, true)) << "a phase that is not a number draws the halo alone";
}

}  // namespace
}  // namespace quil
