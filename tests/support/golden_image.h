#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

namespace quil::test {

// How far a rendering may stray from its golden image: anti-aliasing and font rasterising differ
// a little between machines, a changed look does not.
struct GoldenTolerance {
    // Largest difference of one channel (0..255) that still counts as the same pixel.
    int channel = 12;
    // Share of pixels that may differ by more than that.
    double pixels = 0.002;
};

// Shows `widget` offscreen at `size` and renders it at a device pixel ratio of 1, so a rendering
// is the same on every screen.
QImage renderWidget(QWidget& widget, QSize size);

// What the shown `window` shows, painted anew: its backing store, where widgets paint for the
// screen (a rendering into an image takes other paths).
QImage shownPicture(QWidget& window);
// What the shown `window` shows now, as its repaints left it, without painting it anew.
QImage screenPicture(QWidget& window);

// Compares `actual` with tests/fixtures/golden/<name>.png. On a mismatch it writes
// <name>.actual.png and <name>.diff.png (differing pixels in red) into the build's
// golden-failures folder and says where. With QUIL_UPDATE_GOLDENS=1 in the environment it writes
// the golden instead (look at it before committing it).
::testing::AssertionResult matchesGolden(const QImage& actual, const QString& name, GoldenTolerance tolerance = {});

// Whether `actual` looks like `expected` within `tolerance` (a widget's rendering against its
// painter drawn straight into an image: clipping through the widget shifts anti-aliasing a little).
::testing::AssertionResult looksAlike(const QImage& actual, const QImage& expected, GoldenTolerance tolerance = {});

// The largest difference of one channel between two images of one size, pixel by pixel as
// `QImage::pixel` gives them (a premultiplied image's pixels premultiplied).
int worstChannelDifference(const QImage& a, const QImage& b);

// Whether the pixels of `a` and `b` inside `area` are identical.
bool samePixels(const QImage& a, const QImage& b, const QRect& area);

}  // namespace quil::test
