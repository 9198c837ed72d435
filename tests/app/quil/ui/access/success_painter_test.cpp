/*
 * Paints the success animation at chosen moments into transparent images and compares single
 * pixels with the positions, colours and opacities that SuccessPainter's own static functions
 * predict. paint() makes one frame for a progress from 0 to 1, and blank() and channelDistance()
 * judge it. Positions are fractions of the drawing's side, so the tests scale them by kSide before
 * they look at a pixel.
 */
#include "app/quil/ui/access/success_painter.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QtMath>

#include <cmath>

namespace quil {
namespace {

constexpr int kSide = 800;

QImage paint(double progress, QSize size = {kSide, kSide}) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    SuccessPainter(progress).paint(painter, QSizeF(size));
    painter.end();
    // Undoes the premultiplied alpha, so a faded pixel still holds the full colour to compare with
    // the palette.
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool blank(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0) {
                return false;
            }
        }
    }
    return true;
}

// The largest difference in one channel, alpha left out: opacity is checked apart from colour.
int channelDistance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

TEST(SuccessPainterTest, ABurstIsDrawnOnlyInsideItsOwnShareOfTheAnimation) {
    // Burst 0 starts at 0.02 and burst 4 ends at 0.47 + 0.48 = 0.95.
    for (const double t : {0.0, 0.02, 0.95, 1.0}) {
        EXPECT_TRUE(blank(paint(t, {200, 200}))) << t;
    }
    // At 0.1 only burst 0 flies: nothing lies near the centres of the others.
    const QImage early = paint(0.1);
    EXPECT_GT(qAlpha(early.pixel(qRound(0.28 * kSide), qRound(0.36 * kSide))), 0);
    for (const auto& burst : SuccessPainter::bursts()) {
        // Bursts that start later must leave their centres untouched, where each would put its
        // glow.
        if (burst.start > 0.1) {
            const QPoint centre(qRound(burst.centre.x() * kSide), qRound(burst.centre.y() * kSide));
            EXPECT_EQ(qAlpha(early.pixel(centre)), 0) << burst.start;
        }
    }
}

TEST(SuccessPainterTest, SparksFlyWhereTheirSeededDrawsSendThemInTheirColours) {
    // Halfway through burst 0, whose 34 heads stand far enough apart on a large drawing to be
    // told apart.
    const double p = 0.5;
    // 0.02 + 0.5 * 0.48 = 0.26 of the whole animation.
    const double t = SuccessPainter::bursts()[0].start + p * SuccessPainter::kBurstLength;
    const QImage frame = paint(t);
    EXPECT_EQ(frame, paint(t)) << "every frame draws the same sparks";

    // 0.5 to the power 0.65 is about 0.637.
    const double fade = std::pow(1.0 - p, 0.65);
    const QPointF centre(0.28 * kSide, 0.36 * kSide);
    const auto sparks = SuccessPainter::sparks(0, kSide);
    ASSERT_EQ(sparks.size(), 34u);
    int colours[4] = {};
    for (const auto& spark : sparks) {
        const QPointF head = SuccessPainter::sparkPosition(centre, spark, kSide, p);
        const QColor seen = QColor::fromRgba(frame.pixel(qFloor(head.x()), qFloor(head.y())));
        EXPECT_LE(channelDistance(seen, spark.color), 8) << head.x() << "," << head.y();
        // The head over its own trail, both fading with the burst.
        EXPECT_GT(seen.alphaF(), 0.5 * fade);
        // A head at the fade laid over a trail at 0.65 of it: 0.637 + 0.65 * 0.637 * 0.363 is
        // about 0.787, plus 0.02 of slack.
        EXPECT_LE(seen.alphaF(), fade + 0.65 * fade * (1.0 - fade) + 0.02);
        for (int i = 0; i < 4; ++i) {
            colours[i] += spark.color == SuccessPainter::palette()[static_cast<std::size_t>(i)] ? 1 : 0;
        }
        EXPECT_GE(spark.trailWidth, 0.8);
        EXPECT_LT(spark.trailWidth, 1.6);
        EXPECT_GE(spark.headRadius, 1.0);
        EXPECT_LT(spark.headRadius, 1.65);
        // On a side of 800 the reach runs from 117.76 up to 257.6 pixels.
        EXPECT_GE(spark.reach, 0.16 * 0.92 * kSide);
        EXPECT_LT(spark.reach, 0.35 * 0.92 * kSide);
    }
    for (const int count : colours) {
        EXPECT_GT(count, 0) << "the palette is drawn from uniformly";
    }

    // Behind the sparks, the glow in the burst's palette colour at 0.23 of the fade.
    const QColor glow = QColor::fromRgba(frame.pixel(centre.toPoint()));
    EXPECT_LE(channelDistance(glow, SuccessPainter::palette()[0]), 8);
    EXPECT_NEAR(glow.alphaF(), 0.23 * fade, 0.02);
}

TEST(SuccessPainterTest, SparksFallAsTheyFly) {
    const auto spark = SuccessPainter::sparks(2, kSide).front();
    const QPointF centre(400, 400);
    EXPECT_EQ(SuccessPainter::sparkPosition(centre, spark, kSide, 0.0), centre);
    const QPointF end = SuccessPainter::sparkPosition(centre, spark, kSide, 1.0);
    // The straight flight without gravity; at p = 1 the drop adds 0.13 * 800 = 104 pixels
    // downwards, as y grows down.
    const QPointF flight = QPointF(std::cos(spark.direction), std::sin(spark.direction)) * spark.reach;
    EXPECT_NEAR(end.x(), centre.x() + flight.x(), 1e-9);
    EXPECT_NEAR(end.y(), centre.y() + flight.y() + 0.13 * kSide, 1e-9) << "the full reach plus the drop";
}

}  // namespace
}  // namespace quil
