/*
 * Checks the four-bar signal from its level down to single pixels. The static paint function is
 * drawn into an image of the widget's own size and sampled at bar positions, while the widget
 * itself is used for the accessible sentence, the fixed size and repainting. The last test feeds
 * it measured samples, which become a level first and then take the same path as a level set
 * directly.
 */
#include "app/quil/ui/home/instruments/transport_signal.h"

#include "tests/support/golden_image.h"
#include "tests/support/fake_clock.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

namespace quil {
namespace {

QImage paint(int level) {
    QImage image(TransportSignal::kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    TransportSignal::paint(painter, QSizeF(TransportSignal::kSize), level);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

TEST(TransportSignalTest, EachLevelHasItsSentenceAndColour) {
    // Levels 0 and 1 share one colour, so the sentence has to tell a missing answer from a poor
    // connection.
    const struct {
        int level;
        const char16_t* label;
        QRgb color;
    } cases[] = {
        {4, u"Качество связи: отличное", 0xFF78B99A}, {3, u"Качество связи: хорошее", 0xFFB2B878},
        {2, u"Качество связи: среднее", 0xFFD69B67},  {1, u"Качество связи: низкое", 0xFFD66C60},
        {0, u"Нет ответа при проверке", 0xFFD66C60},
    };
    for (const auto& c : cases) {
        TransportSignal signal(c.level);
        EXPECT_EQ(signal.accessibleName(), QString::fromUtf16(c.label)) << c.level;
        EXPECT_EQ(TransportSignal::color(c.level), QColor::fromRgba(c.color)) << c.level;
        EXPECT_EQ(signal.size(), QSize(16, 12));
    }
}

TEST(TransportSignalTest, BarsRiseAndLightUpToTheLevel) {
    // The middle of bar i: x = 4i + 1, on the bottom row; the tallest bar's top row is y = 0.
    const auto bar = [](const QImage& image, int i) { return QColor::fromRgba(image.pixel(4 * i + 1, 11)); };
    const QImage low = paint(1);
    EXPECT_EQ(bar(low, 0).alpha(), 255);
    for (int i = 1; i < 4; ++i) {
        // Unlit bars stay visible at 18 % opacity, an alpha of about 46. At level 0 no bar is lit
        // and they stand at 30 %, about 77.
        EXPECT_NEAR(bar(low, i).alpha(), 0.18 * 255, 3) << i;
    }
    const QImage none = paint(0);
    for (int i = 1; i < 4; ++i) {
        EXPECT_NEAR(bar(none, i).alpha(), 0.3 * 255, 3) << i;
    }
    EXPECT_GT(qAlpha(none.pixel(2, 2)), 150) << "the cross over the top left corner";
    EXPECT_EQ(qAlpha(low.pixel(2, 2)), 0) << "no cross above level 0";
    const QImage best = paint(4);
    for (int i = 0; i < 4; ++i) {
        // Comparing the whole colour includes alpha, so the lit bars must be fully opaque.
        EXPECT_EQ(bar(best, i), QColor::fromRgba(0xFF78B99A)) << i;
    }
    // Bar 3 has its middle at x = 4 * 3 + 1 = 13. The first bar covers rows 9 to 11 of 12, so row
    // 7 is above it.
    EXPECT_EQ(qAlpha(best.pixel(13, 0)), 255) << "the last bar is 12 high";
    EXPECT_EQ(qAlpha(best.pixel(1, 7)), 0) << "the first bar is 3 high";

    EXPECT_TRUE(test::matchesGolden(none, QStringLiteral("transport_signal_level_0")));
    EXPECT_TRUE(test::matchesGolden(low, QStringLiteral("transport_signal_level_1")));
    EXPECT_TRUE(test::matchesGolden(best, QStringLiteral("transport_signal_level_4")));
}

TEST(TransportSignalTest, RepaintsOnlyForAnotherLevel) {
    QWidget window;
    window.resize(40, 30);
    auto* signal = new TransportSignal(2, &window);
    window.show();
    test::PaintCounter paints(signal);
    test::FakeClock::drain();
    // Counted after the drain, so the first paint from showing the window is not taken for a
    // repaint.
    const int before = paints.count();
    // Setting the level it already has must not schedule a paint.
    signal->setLevel(2);
    test::FakeClock::drain();
    EXPECT_EQ(paints.count(), before);
    signal->setLevel(3);
    test::FakeClock::drain();
    EXPECT_EQ(paints.count(), before + 1);
    EXPECT_EQ(signal->accessibleName(), QStringLiteral("Качество связи: хорошее"));
}

TEST(TransportSignalTest, ShowsAMeasurementsLevel) {
    using namespace std::chrono_literals;
    const auto good = TransportQuality::fromSamples({40ms, 50ms, 60ms});
    // The exact level of these samples is left open. It just has to be above 0, so that the silent
    // measurement below really changes the signal.
    ASSERT_GT(good.level(), 0);
    TransportSignal signal(good);
    EXPECT_EQ(signal.level(), good.level());
    EXPECT_EQ(signal.accessibleName(), TransportSignal::label(good.level()));

    // Samples without a value are probes that got no answer; with nothing else to go by, the level
    // is 0.
    const auto silent = TransportQuality::fromSamples({std::nullopt, std::nullopt, std::nullopt});
    signal.setQuality(silent);
    EXPECT_EQ(signal.level(), 0);
    EXPECT_EQ(signal.accessibleName(), TransportSignal::label(0));
}

}  // namespace
}  // namespace quil
