/*
 * Renders texts as QR codes and reads them back with a decoder, checking size, corners, quiet
 * zone, text and error correction at two pixel ratios. modulesAcross() recovers the version from
 * the pixels themselves, so the choice of the smallest fitting version is checked apart from the
 * decoder.
 */
#include "app/quil/ui/access/qr_code_image.h"

#include "tests/support/qr_decode.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// The modules across the code, from the width of the top-left finder pattern (7 modules wide).
int modulesAcross(const QImage& image, double pixelRatio) {
    const int zone = qRound(14 * pixelRatio);
    const int row = zone + qRound(pixelRatio);
    int run = 0;
    // The run of dark pixels along the finder's top bar ends at the light separator beside it. At
    // ratio 1 a run of 55 gives 55 / 7 = 7.86, nearest to 196 / 25 = 7.84, so 25 modules.
    while (qGray(image.pixel(zone + run, row)) < 128) {
        ++run;
    }
    // The finder pattern's edges fall on whole pixels: take the version whose module fits best.
    const double module = run / 7.0;
    int best = 21;
    for (int modules = 21; modules <= 177; modules += 4) {
        const double width = static_cast<double>(image.width() - 2 * zone) / modules;
        if (std::abs(width - module) < std::abs(static_cast<double>(image.width() - 2 * zone) / best - module)) {
            best = modules;
        }
    }
    return best;
}

TEST(QrCodeImageTest, ScansBackToItsTextAtLevelLInTheSmallestVersion) {
    // The last text takes 11 * 2 + 1 + 4 = 27 bytes in UTF-8, over the 17 of version 1, so 25
    // modules.
    const struct {
        QString text;
        int modules;
    } cases[] = {
        {QString(17, QLatin1Char('a')), 21},  // version 1 holds 17 bytes at level L
        {QString(18, QLatin1Char('a')), 25},
        {QStringLiteral("https://api.quilvpn.example:8443/invite#") + QString(32, QLatin1Char('7')) +
             QStringLiteral(".AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde"),
         41},  // 116 bytes: version 6 (version 5 holds 106)
        {QStringLiteral("Приглашение 🎉"), 25},
    };
    for (const double ratio : {1.0, 2.0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text.toStdString() + " at " + std::to_string(ratio));
            const QImage image = qrCodeImage(c.text, {}, ratio).convertToFormat(QImage::Format_ARGB32);
            ASSERT_EQ(image.size(), QSize(qRound(224 * ratio), qRound(224 * ratio)));
            EXPECT_EQ(image.devicePixelRatio(), ratio);
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corners";
            EXPECT_EQ(image.pixel(qRound(12 * ratio), qRound(112 * ratio)), qRgb(255, 255, 255)) << "white quiet zone";
            EXPECT_EQ(modulesAcross(image, ratio), c.modules);
            const auto reading = test::readQrCode(image);
            ASSERT_TRUE(reading);
            EXPECT_EQ(reading->text, c.text);
            EXPECT_EQ(reading->errorCorrection, QStringLiteral("L"));
        }
    }
}

TEST(QrCodeImageTest, ATextTooLongForAnyVersionGivesNoImage) {
    // Version 40, the largest, holds 2953 bytes at level L.
    EXPECT_TRUE(qrCodeImage(QString(3000, QLatin1Char('a'))).isNull());
}

}  // namespace
}  // namespace quil
