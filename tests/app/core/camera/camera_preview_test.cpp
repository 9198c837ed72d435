/*
 * Checks how the camera preview fits a picture into its area, first as plain geometry and then in
 * rendered pixels. The larger of the two scales is used and the overhang is split evenly, so the
 * area is filled without distortion.
 */
#include "app/core/camera/camera_preview.h"

#include "tests/support/golden_image.h"
#include "tests/support/test_barcode_scanner.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(CameraPreviewTest, CoversTheWholeAreaCentred) {
    struct Case {
        QSizeF picture;
        QSizeF area;
        QRectF expected;
    };
    // For 100 x 100 in 300 x 200 the scales are 3 and 2; 3 gives 300 x 300, and the extra 100 in
    // height puts y at -50. An empty picture gives an empty rectangle.
    const Case cases[] = {
        {{1280, 720}, {280, 280}, {-(280.0 * 1280 / 720 - 280) / 2, 0, 280.0 * 1280 / 720, 280}},
        {{720, 1280}, {280, 280}, {0, -(280.0 * 1280 / 720 - 280) / 2, 280, 280.0 * 1280 / 720}},
        {{100, 100}, {300, 200}, {0, -50, 300, 300}},
        {{640, 480}, {320, 240}, {0, 0, 320, 240}},
        {{0, 0}, {280, 280}, {}},
    };
    for (const Case& c : cases) {
        const QRectF got = CameraPreview::coverRect(c.picture, c.area);
        EXPECT_NEAR(got.x(), c.expected.x(), 1e-9);
        EXPECT_NEAR(got.y(), c.expected.y(), 1e-9);
        EXPECT_NEAR(got.width(), c.expected.width(), 1e-9);
        EXPECT_NEAR(got.height(), c.expected.height(), 1e-9);
    }
}

TEST(CameraPreviewTest, ShowsTheMiddleOfTheLatestPicture) {
    test::TestBarcodeScanner scanner;
    CameraPreview preview(&scanner);
    // Taken before the scanner starts, to compare with the view after it stops.
    const QImage blank = test::renderWidget(preview, {100, 100});

    scanner.start();
    // Left third red, middle green, right third blue: a square view shows the green middle.
    QImage picture(300, 100, QImage::Format_RGB32);
    picture.fill(Qt::green);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
            picture.setPixel(x, y, qRgb(255, 0, 0));
            picture.setPixel(x + 200, y, qRgb(0, 0, 255));
        }
    }
    scanner.offer(picture);
    const QImage shown = test::renderWidget(preview, {100, 100});
    // At scale 1 the view shows columns 100 to 199. A squeezed or left-aligned picture would put
    // red at this point.
    EXPECT_EQ(shown.pixelColor(5, 5), QColor(Qt::green));
    EXPECT_EQ(shown.pixelColor(95, 95), QColor(Qt::green));

    scanner.settle();
    scanner.stop();
    // Stopping must bring back the blank view, not leave the last picture standing.
    EXPECT_TRUE(test::samePixels(test::renderWidget(preview, {100, 100}), blank, QRect(0, 0, 100, 100)));
}

}  // namespace
}  // namespace quil
