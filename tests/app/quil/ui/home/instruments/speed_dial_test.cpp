/*
 * Paints the speed dial off screen and judges it by sampled pixels and golden images. A reading
 * becomes a square image, and points computed along the two gauges are compared with the value
 * colour or the track colour. The logarithmic share and the decision to repaint are tested on
 * plain values, without painting, so a failure there points at the arithmetic or the comparison
 * and not at the drawing.
 */
#include "app/quil/ui/home/instruments/speed_dial.h"

#include "app/quil/ui/theme/quil_fonts.h"
#include "tests/support/golden_image.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <numbers>

namespace quil {
namespace {

constexpr int kWidth = 360;

class SpeedDialTest : public ::testing::Test {
protected:
    void SetUp() override { QuilFonts::ensureLoaded(); }

    static QImage paint(const SpeedReading& reading) {
        QImage image(kWidth, kWidth, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        SpeedDial(reading).paint(painter, QSizeF(kWidth, kWidth));
        // The painter has to let go of the image before the return expression converts it. The
        // conversion undoes the premultiplied alpha, so sampled channels can be compared with
        // plain colours.
        painter.end();
        return image.convertToFormat(QImage::Format_ARGB32);
    }

    // A point of the gauges' band: `share` of the download gauge (clockwise from its start) or
    // of the upload gauge.
    static QPoint onGauge(bool download, double share) {
        // Angles grow clockwise because y points down. Download runs from 135 degrees (lower left)
        // to 270 (the top), upload from 45 (lower right) back to -90, also the top, so both gauges
        // meet there at share 1. The radius is about 150.7 pixels.
        constexpr double pi = std::numbers::pi;
        const double angle = download ? 3 * pi / 4 + share * 3 * pi / 4 : pi / 4 - share * 3 * pi / 4;
        const double r = 0.91 * 0.46 * kWidth;
        return QPoint(static_cast<int>(std::floor(kWidth / 2.0 + r * std::cos(angle))),
                      static_cast<int>(std::floor(kWidth / 2.0 + r * std::sin(angle))));
    }

    // Each channel may differ by up to 23, and alpha is not compared. A transparent pixel still
    // cannot pass for the track: it reads as black, 56 away from the track's red.
    static bool isValue(const QImage& image, QPoint point, QRgb value) {
        const QColor color = QColor::fromRgba(image.pixel(point));
        const QColor wanted = QColor::fromRgba(value);
        return std::abs(color.red() - wanted.red()) < 24 && std::abs(color.green() - wanted.green()) < 24 &&
               std::abs(color.blue() - wanted.blue()) < 24;
    }
};

TEST_F(SpeedDialTest, TheGaugesAreLogarithmic) {
    // The expected shares fit log10(1 + mbps) / 3 held to 0..1: 9 gives 1/3, 99 gives 2/3, and
    // 5000 and -5 stop at the ends.
    const struct {
        double mbps;
        double fill;
    } cases[] = {{0, 0}, {9, 1.0 / 3}, {99, 2.0 / 3}, {999, 1}, {5000, 1}, {-5, 0}};
    for (const auto& c : cases) {
        EXPECT_NEAR(SpeedDial::fill(c.mbps), c.fill, 1e-12) << c.mbps;
    }
}

TEST_F(SpeedDialTest, DrawsTheValueArcsUpToTheirShare) {
    const QImage empty = paint({});
    const QImage third = paint({.downloadMbps = 9.0, .uploadMbps = 9.0});
    const QImage full = paint({.downloadMbps = 5000.0, .uploadMbps = 5000.0});
    const QImage zero = paint({.downloadMbps = 0.0, .uploadMbps = 0.0});
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download);
        const QRgb value = download ? 0xFFD65347 : 0xFFD4D8DF;
        EXPECT_FALSE(isValue(empty, onGauge(download, 0.2), value));
        EXPECT_TRUE(isValue(empty, onGauge(download, 0.2), 0xFF383232)) << "the track";
        // At 9 Mbps the arc ends at share 1/3, so 0.2 lies on it and 0.45 beyond it.
        EXPECT_TRUE(isValue(third, onGauge(download, 0.2), value));
        EXPECT_FALSE(isValue(third, onGauge(download, 0.45), value));
        EXPECT_TRUE(isValue(full, onGauge(download, 0.9), value));
        EXPECT_EQ(zero, empty) << "no arc for 0";
    }
    EXPECT_TRUE(test::matchesGolden(empty, QStringLiteral("speed_dial_empty")));
    EXPECT_TRUE(test::matchesGolden(third, QStringLiteral("speed_dial_9_mbps")));
    EXPECT_TRUE(test::matchesGolden(full, QStringLiteral("speed_dial_5000_mbps")));
}

TEST_F(SpeedDialTest, RepaintsForAnotherReading) {
    const SpeedDial base(SpeedReading{.phase = CheckPhase::download, .downloadMbps = 12.5});
    EXPECT_FALSE(SpeedDial(SpeedReading{.phase = CheckPhase::download, .downloadMbps = 12.5}).shouldRepaint(base));
    EXPECT_FALSE(SpeedDial(SpeedReading{.phase = CheckPhase::upload, .downloadMbps = 12.5, .latencyMs = 40.0})
                     .shouldRepaint(base))
        << "only the speeds are drawn";
    EXPECT_TRUE(SpeedDial(SpeedReading{.downloadMbps = 12.6}).shouldRepaint(base));
    EXPECT_TRUE(SpeedDial(SpeedReading{.downloadMbps = 12.5, .uploadMbps = 1.0}).shouldRepaint(base));
}

}  // namespace
}  // namespace quil
