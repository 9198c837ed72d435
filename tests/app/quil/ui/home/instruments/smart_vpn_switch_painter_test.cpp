/*
 * Checks the switch painter by its pixels, without a widget. Each test paints one or more small
 * pictures from plain values for selection, flow, enabled and focused, then probes fixed points
 * for knob, track and ring or compares whole pictures. The track's inside is held against the
 * opaque pixels actually painted, since the control's separately repainted part relies on it. The
 * last test covers the decision to repaint, which compares two sets of inputs and draws nothing.
 */
#include "app/quil/ui/home/instruments/smart_vpn_switch_painter.h"

#include "app/core/motion/motion.h"
#include "app/core/motion/motion_driver.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <functional>

namespace quil {
namespace {

using namespace std::chrono_literals;

constexpr QSize kBox{112, 54};

// The background is transparent, so the alpha of a pixel tells how much the painter itself has
// laid over it.
QImage paint(double selection, bool enabled, bool focused, double flow = 0.0) {
    QImage image(kBox, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    SmartVpnSwitchPainter::paint(painter, QSizeF(kBox), selection, flow, enabled, focused);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The knob's centre for selection 0 and 1, a point of the track beside it, a point of the focus
// ring (on the track grown by 1, left of the track's edge) and a point of the track's halo.
constexpr QPoint kKnobOff{26, 27};
// Mirrors the point for off: 26 from the right edge, 112 − 26 = 86. With the knob at one end, the
// other point shows bare track.
constexpr QPoint kKnobOn{86, 27};
constexpr QPoint kRing{1, 27};

// The sum runs from 0 to 765, which is why the limits in the tests are written as 3 times a
// channel average.
int brightness(QRgb pixel) {
    return qRed(pixel) + qGreen(pixel) + qBlue(pixel);
}

TEST(SmartVpnSwitchPainterTest, TheKnobSitsLeftWhenOffAndRightWhenOn) {
    const QImage off = paint(0.0, true, false);
    const QImage on = paint(1.0, true, false);
    // The knob is near white and opaque; the track around it is dark grey when off, violet when on.
    EXPECT_GT(brightness(off.pixel(kKnobOff)), 3 * 225);
    // Off, this point is track, not knob.
    EXPECT_LT(brightness(off.pixel(kKnobOn)), 3 * 80);
    EXPECT_GT(brightness(on.pixel(kKnobOn)), 3 * 200);
    const QColor trackOn = QColor::fromRgba(on.pixel(kKnobOff));
    EXPECT_GT(trackOn.blue(), trackOn.green() + 60) << "violet track";
    EXPECT_GT(trackOn.red(), trackOn.green() + 20) << "violet track";
    const QColor trackOff = QColor::fromRgba(off.pixel(kKnobOn));
    EXPECT_LT(std::abs(trackOff.red() - trackOff.blue()), 12) << "grey track";
}

// The alpha of layers of the given alphas drawn over each other.
double stacked(std::initializer_list<double> alphas) {
    // Each layer lets 1 − alpha of what lies below through, and these shares multiply. Two layers
    // of 0.42 leave 0.58 × 0.58 = 0.3364 clear, so together they have an alpha of 0.6636; no
    // layers give 0.
    double clear = 1.0;
    for (const double alpha : alphas) {
        clear *= 1.0 - alpha;
    }
    return 1.0 - clear;
}

// Dimming applies to each layer separately, so overlapping parts end up denser than 42 percent.
// Off, the bare track has an alpha of about 107, while the knob's centre, with shadow and knob on
// top, has about 176.
TEST(SmartVpnSwitchPainterTest, DisabledDimsTrackAndKnobTo42Percent) {
    for (const double s : {0.0, 1.0}) {
        SCOPED_TRACE(s);
        const QImage enabled = paint(s, true, false);
        const QImage disabled = paint(s, false, false);
        const QPoint knob = s == 0.0 ? kKnobOff : kKnobOn;
        // Midway between the two knob positions and near the top, so the knob covers it at neither
        // end.
        const QPoint track(56, 10);
        EXPECT_EQ(qAlpha(enabled.pixel(knob)), 255);
        EXPECT_EQ(qAlpha(enabled.pixel(track)), 255);
        const double e = SmartVpnSwitchPainter::kDisabledOpacity;
        // The halo grows with the selection: none when off, and 0.13 of the dimmed strength when
        // fully on.
        const double halo = 0.13 * s * e;
        // Halo, track, knob shadow and knob over the knob's centre; halo and track beside it.
        EXPECT_NEAR(qAlpha(disabled.pixel(knob)), 255 * stacked({halo, e, 0.2 * e, e}), 3);
        EXPECT_NEAR(qAlpha(disabled.pixel(track)), 255 * stacked({halo, e}), 3);
    }
}

TEST(SmartVpnSwitchPainterTest, TheFocusRingDrawsOnlyWhileFocused) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        const QImage plain = paint(1.0, enabled, false);
        const QImage focused = paint(1.0, enabled, true);
        const QColor ring = QColor::fromRgba(focused.pixel(kRing));
        EXPECT_GT(ring.alpha(), 200);
        EXPECT_GT(brightness(focused.pixel(kRing)), 3 * 150) << "light ring";
        // Not 0, because the halo of a switch that is on reaches this point even without the ring.
        EXPECT_LT(qAlpha(plain.pixel(kRing)), 80);
        EXPECT_EQ(focused.pixel(56, 27), plain.pixel(56, 27)) << "the inside is unchanged";
    }
}

TEST(SmartVpnSwitchPainterTest, TheFlowMovesOnlyInsideTheTrackAroundTheKnob) {
    const QImage start = paint(1.0, true, false, 0.0);
    const QImage later = paint(1.0, true, false, 0.4);
    EXPECT_NE(start, later);
    // The square of 28 pixels around the knob's centre must be identical at both flow values,
    // although the pictures as a whole differ.
    EXPECT_EQ(start.copy(QRect(kKnobOn - QPoint(14, 14), QSize(28, 28))),
              later.copy(QRect(kKnobOn - QPoint(14, 14), QSize(28, 28))))
        << "the knob covers the flow";
    EXPECT_EQ(paint(0.0, true, false, 0.0), paint(0.0, true, false, 0.4)) << "nothing flows while off";
}

TEST(SmartVpnSwitchPainterTest, TheTracksInsideIsTheWholePixelsItCoversOpaquely) {
    // The narrower and the lower box make sure the region is worked out from the size given, not
    // fixed for 112 by 54.
    for (const QSize box : {kBox, QSize(90, 54), QSize(112, 40)}) {
        for (const double selection : {0.0, 0.5, 1.0}) {
            SCOPED_TRACE(testing::Message() << box.width() << " x " << box.height() << ", selection " << selection);
            QImage track(box, QImage::Format_ARGB32_Premultiplied);
            track.fill(Qt::transparent);
            {
                QPainter painter(&track);
                // Only the track is drawn, so an opaque knob cannot make a pixel count as covered.
                SmartVpnSwitchPainter::paintTrack(painter, QSizeF(box), selection, true);
            }
            const QRegion inside = SmartVpnSwitchPainter::trackInside(QSizeF(box));
            int insideCount = 0;
            int opaqueOutside = 0;
            for (int y = 0; y < box.height(); ++y) {
                for (int x = 0; x < box.width(); ++x) {
                    const bool opaque = qAlpha(track.pixel(x, y)) == 255;
                    if (inside.contains(QPoint(x, y))) {
                        ++insideCount;
                        // The strict half of the check: a single translucent pixel inside would
                        // break a widget that promises to paint opaquely.
                        EXPECT_TRUE(opaque) << "(" << x << ", " << y << ") is inside but not opaque";
                    } else if (opaque) {
                        ++opaqueOutside;
                    }
                }
            }
            EXPECT_GT(insideCount, 0);
            // The looser half: opaque pixels may be left out, but no more than two a row on
            // average, such as 108 for a height of 54. An almost empty region would fail here.
            EXPECT_LE(opaqueOutside, 2 * box.height()) << "at most the rim's rounding is left out";
        }
    }
    // A box too small to hold a track gives an empty region, not an invalid one.
    EXPECT_TRUE(SmartVpnSwitchPainter::trackInside(QSizeF(3, 3)).isEmpty());
}

TEST(SmartVpnSwitchPainterTest, RepaintsWhenAnyInputDiffers) {
    test::FakeClock clock;
    auto driver = std::make_shared<MotionDriver>(clock, clock);
    Motion selection(driver, 360ms);
    Motion flow(driver, 8000ms);
    // Has the same length as the selection and has not moved either, so only its identity differs.
    // The inputs hold pointers, and a change of pointer alone must cause a repaint.
    Motion other(driver, 360ms);
    const SmartVpnSwitchPainter::Inputs base{.selection = &selection, .flow = &flow};
    const struct {
        const char* name;
        std::function<void(SmartVpnSwitchPainter::Inputs&)> change;
        bool repaint;
    } cases[] = {
        {"nothing", [](auto&) {}, false},
        {"another selection", [&](auto& i) { i.selection = &other; }, true},
        {"another flow", [&](auto& i) { i.flow = &other; }, true},
        {"disabled", [](auto& i) { i.enabled = false; }, true},
        {"focused", [](auto& i) { i.focused = true; }, true},
    };
    for (const auto& c : cases) {
        // Each case alters a fresh copy of the base, so a single field differs at a time. The
        // first case alters nothing and shows that equal inputs do not repaint.
        auto next = base;
        c.change(next);
        EXPECT_EQ(SmartVpnSwitchPainter(next).shouldRepaint(SmartVpnSwitchPainter(base)), c.repaint) << c.name;
    }
}

}  // namespace
}  // namespace quil
