/*
 * Renders flags through RoundFlag and checks individual pixels of the result, so no reference
 * pictures are needed. One test walks the whole of flagCodes() for shape and content; the others
 * pin one flag's colours, the inputs that must give a null image, and painting at a device pixel
 * ratio of 2. Images are converted to ARGB32 before sampling, so alpha and colour are read
 * unpremultiplied.
 */
#include "app/quil/ui/home/round_flag.h"

#include "app/quil/ui/home/manual_server_flag_country.h"
#include "app/quil/ui/theme/quil_fonts.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QSet>

namespace quil {
namespace {

class RoundFlagTest : public ::testing::Test {
protected:
    // Fonts must be ready before a fallback disc draws its letters.
    void SetUp() override { QuilFonts::ensureLoaded(); }
};

int alpha(const QImage& image, int x, int y) {
    return qAlpha(image.pixel(x, y));
}

TEST_F(RoundFlagTest, EveryCodeGivesARoundImage) {
    // Codes listed here have no flag image, yet must still yield a full-size round picture below.
    const QStringList withoutImage{QStringLiteral("ac"), QStringLiteral("an"), QStringLiteral("ta"),
                                   QStringLiteral("xk")};
    for (const QString& code : flagCodes()) {
        SCOPED_TRACE(code.toStdString());
        EXPECT_EQ(RoundFlag::hasImage(code), !withoutImage.contains(code));
        const QImage image = RoundFlag::image(code, 40).convertToFormat(QImage::Format_ARGB32);
        // ASSERT rather than EXPECT: a null or smaller image would make the pixel reads below go
        // out of range.
        ASSERT_EQ(image.size(), QSize(40, 40));
        // Covered inside the circle (a few flags have translucent details), clear in the corners.
        for (const QPoint inside : {QPoint(20, 20), QPoint(20, 4), QPoint(4, 20), QPoint(35, 20), QPoint(20, 35)}) {
            EXPECT_GT(alpha(image, inside.x(), inside.y()), 128) << inside.x() << "," << inside.y();
        }
        // Even (3,3) is outside: its centre lies about 23.3 from the middle, beyond the radius of
        // 20.
        for (const QPoint corner : {QPoint(0, 0), QPoint(39, 0), QPoint(0, 39), QPoint(39, 39), QPoint(3, 3)}) {
            EXPECT_EQ(alpha(image, corner.x(), corner.y()), 0) << corner.x() << "," << corner.y();
        }
        // Something is drawn: a flag, or the fallback disc with its letters, is never one flat colour.
        QSet<QRgb> colours;
        // This square stays within the circle, its corners about 16.3 from the middle, so
        // transparent corners or smoothed edges cannot supply the second colour.
        for (int y = 8; y < 32; ++y) {
            for (int x = 8; x < 32; ++x) {
                colours.insert(image.pixel(x, y));
            }
        }
        EXPECT_GT(colours.size(), 1);
    }
}

TEST_F(RoundFlagTest, DrawsTheCountrysFlag) {
    // Germany: black, red and gold from the top.
    const QImage de = RoundFlag::image(QStringLiteral("de"), 60).convertToFormat(QImage::Format_ARGB32);
    // At 60 pixels each band is 20 rows high, so rows 8, 30 and 52 fall well inside the three
    // bands.
    EXPECT_EQ(QColor(de.pixel(30, 8)), QColor(Qt::black));
    const QColor middle(de.pixel(30, 30));
    EXPECT_GT(middle.red(), 200);
    EXPECT_LT(middle.green(), 30);
    const QColor bottom(de.pixel(30, 52));
    EXPECT_GT(bottom.red(), 200);
    EXPECT_GT(bottom.green(), 180);
    EXPECT_LT(bottom.blue(), 40);
}

TEST_F(RoundFlagTest, NothingForUnknownCodesOrEmptySizes) {
    EXPECT_TRUE(RoundFlag::image(QStringLiteral("xx"), 20).isNull());
    EXPECT_TRUE(RoundFlag::image(QStringLiteral("eu"), 20).isNull());
    EXPECT_TRUE(RoundFlag::image(QStringLiteral("de"), 0).isNull());
}

TEST_F(RoundFlagTest, PaintsSharplyAtThePaintersScale) {
    QImage doubled(40, 40, QImage::Format_ARGB32_Premultiplied);
    // Ratio 2 makes the 40 pixel image 20 logical units wide, so the 20 unit rectangle below fills
    // it.
    doubled.setDevicePixelRatio(2.0);
    doubled.fill(Qt::transparent);
    {
        // The inner scope ends painting before the pixels are read.
        QPainter painter(&doubled);
        RoundFlag::paint(painter, QRectF(0, 0, 20, 20), QStringLiteral("fr"));
    }
    const QImage direct = RoundFlag::image(QStringLiteral("fr"), 40);
    EXPECT_EQ(doubled.convertToFormat(QImage::Format_ARGB32).pixel(6, 20),
              direct.convertToFormat(QImage::Format_ARGB32).pixel(6, 20));
    EXPECT_EQ(doubled.convertToFormat(QImage::Format_ARGB32).pixel(34, 20),
              direct.convertToFormat(QImage::Format_ARGB32).pixel(34, 20));
}

}  // namespace
}  // namespace quil
