#include "app/quil/ui/home/layout/glass_surface.h"

#include "tests/support/golden_image.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QPainter>
#include <QScreen>

#include <functional>

namespace quil {
namespace {

// A glass box drawn at 42 % while disabled, as the quick-action tiles are.
class FaintWhenDisabled final : public QWidget {
public:
    explicit FaintWhenDisabled(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (!isEnabled()) {
            painter.setOpacity(0.42);
        }
        glass::paint(painter, QRectF(rect()));
    }
};

// A dark window with a glass box on it, the box's shadow given by `shade`.
class ShadowedWindow {
public:
    explicit ShadowedWindow(const std::function<void(QWidget*)>& shade) {
        window.resize(200, 160);
        window.setAutoFillBackground(true);
        QPalette dark = window.palette();
        dark.setColor(QPalette::Window, QColor(0x40, 0x30, 0x50));
        window.setPalette(dark);
        glass = new FaintWhenDisabled(&window);
        glass->setGeometry(40, 30, 120, 80);
        shade(glass);
        window.show();
        test::FakeClock::drain();
    }

    // What the window shows, painted anew: its backing store, where the kept shadow is drawn.
    QImage picture() {
        window.repaint();
        return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    // The window rendered into an image, where the toolkit draws the shadow.
    QImage rendered() {
        QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        window.render(&image);
        return image;
    }

    QWidget window;
    QWidget* glass = nullptr;
};

TEST(GlassSurfaceTest, TheKeptShadowIsTheToolkitsAndARepaintDrawsOnlyItsRegion) {
    test::ViewTestEnvironment view;
    ShadowedWindow kept([](QWidget* box) { glass::addShadow(box); });
    ShadowedWindow toolkit([](QWidget* box) {
        auto* shadow = new QGraphicsDropShadowEffect(box);
        shadow->setColor(QColor(0, 0, 0, qRound(255 * glass::kShadowOpacity)));
        shadow->setOffset(0, glass::kShadowOffset);
        shadow->setBlurRadius(glass::kShadowBlur);
        box->setGraphicsEffect(shadow);
    });
    const QImage expected = toolkit.picture();
    EXPECT_NE(expected.pixel(100, 118), expected.pixel(100, 150)) << "a shadow under the box";
    EXPECT_LE(test::worstChannelDifference(kept.picture(), expected), 1);
    EXPECT_LE(test::worstChannelDifference(kept.picture(), expected), 1) << "drawn again from the kept shadow";
    EXPECT_LE(test::worstChannelDifference(kept.rendered(), toolkit.rendered()), 1) << "a picture of the window";

    // A small repaint over the box (an instrument moving under it) does not paint the whole box
    // into an image again; one of the box itself paints about that much of it.
    {
        test::PaintCounter paints(kept.glass);
        kept.window.repaint(QRect(50, 40, 10, 10));
        EXPECT_TRUE(paints.region().subtracted(QRect(10, 10, 10, 10)).isEmpty());
        kept.glass->update(QRect(10, 10, 10, 10));
        test::FakeClock::drain();
        EXPECT_GE(paints.count(), 1);
        EXPECT_LT(paints.region().boundingRect().width(), 80);
        EXPECT_LE(test::worstChannelDifference(kept.picture(), expected), 1);
    }

    // Moved and resized, the shadow follows.
    kept.glass->setGeometry(30, 20, 140, 90);
    toolkit.glass->setGeometry(30, 20, 140, 90);
    test::FakeClock::drain();
    EXPECT_LE(test::worstChannelDifference(kept.picture(), toolkit.picture()), 1);
    kept.glass->move(36, 26);
    toolkit.glass->move(36, 26);
    test::FakeClock::drain();
    EXPECT_LE(test::worstChannelDifference(kept.picture(), toolkit.picture()), 1);
    const QImage enabled = toolkit.picture();
    kept.glass->setEnabled(false);
    toolkit.glass->setEnabled(false);
    test::FakeClock::drain();
    ASSERT_NE(toolkit.picture().pixel(100, 125), enabled.pixel(100, 125)) << "a fainter shadow";
    EXPECT_LE(test::worstChannelDifference(kept.picture(), toolkit.picture()), 1);
}

}  // namespace
}  // namespace quil
