/*
 * Renders or grabs widgets as images and compares images by pixel. In the tolerant comparisons a
 * pixel differs when its worst channel is off by more than the tolerance, and an image fails when
 * too large a share of its pixels differs. `matchesGolden` measures against a stored PNG and
 * leaves pictures behind on failure, while `looksAlike` takes both images from the test.
 */
#include "tests/support/golden_image.h"

#include "quil_build_paths.h"

#include <QDir>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <cstdlib>

namespace quil::test {

namespace {

QString goldenPath(const QString& name) {
    return QStringLiteral(QUIL_TEST_FIXTURES "/golden/") + name + QStringLiteral(".png");
}

QString failureFolder() {
    return QStringLiteral(QUIL_BINARY_DIR "/golden-failures");
}

// The largest gap over red, green, blue and alpha, not their sum: gaps of 3, 10, 0 and 0 give 10.
int channelDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)),
                     std::abs(qAlpha(a) - qAlpha(b))});
}

}  // namespace

QImage renderWidget(QWidget& widget, QSize size) {
    widget.resize(size);
    // Set before `show`, so the widget is laid out as if visible without a window appearing.
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    widget.show();
    widget.ensurePolished();
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1.0);
    // A new QImage holds uninitialised pixels; those the widget leaves unpainted must not vary
    // between runs.
    image.fill(Qt::transparent);
    widget.render(&image);
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage shownPicture(QWidget& window) {
    // `repaint` paints at once, where `update` would wait for the event loop and the grab could
    // catch the old picture.
    window.repaint();
    return screenPicture(window);
}

QImage screenPicture(QWidget& window) {
    return window.screen()
        ->grabWindow(window.winId())
        .toImage()
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

::testing::AssertionResult matchesGolden(const QImage& actual, const QString& name, GoldenTolerance tolerance) {
    const QString path = goldenPath(name);
    if (qEnvironmentVariableIntValue("QUIL_UPDATE_GOLDENS") == 1) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        actual.save(path);
        return ::testing::AssertionSuccess() << "wrote " << path.toStdString();
    }
    const QImage golden = QImage(path).convertToFormat(QImage::Format_ARGB32);
    // A file that fails to load gives a null image, and converting keeps it null, so this catches
    // missing and unreadable goldens.
    if (golden.isNull()) {
        return ::testing::AssertionFailure() << "no golden image at " << path.toStdString()
                                             << " (run with QUIL_UPDATE_GOLDENS=1 to write it)";
    }
    const QImage image = actual.convertToFormat(QImage::Format_ARGB32);
    // Saves the actual image, and the diff unless it is null, as it is for a size mismatch, where
    // pixels cannot be paired.
    const auto fail = [&](const QString& why, const QImage& diff) {
        QDir().mkpath(failureFolder());
        const QString actualPath = failureFolder() + QLatin1Char('/') + name + QStringLiteral(".actual.png");
        image.save(actualPath);
        QString message = why + QStringLiteral("; actual: ") + actualPath;
        if (!diff.isNull()) {
            const QString diffPath = failureFolder() + QLatin1Char('/') + name + QStringLiteral(".diff.png");
            diff.save(diffPath);
            message += QStringLiteral(", diff: ") + diffPath;
        }
        return ::testing::AssertionFailure() << message.toStdString();
    };
    if (image.size() != golden.size()) {
        return fail(QStringLiteral("size %1x%2, golden %3x%4")
                        .arg(image.width())
                        .arg(image.height())
                        .arg(golden.width())
                        .arg(golden.height()),
                    {});
    }
    QImage diff(image.size(), QImage::Format_ARGB32);
    diff.fill(Qt::black);
    qint64 differing = 0;
    int worst = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
        auto* d = reinterpret_cast<QRgb*>(diff.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int distance = channelDistance(a[x], b[x]);
            worst = std::max(worst, distance);
            if (distance > tolerance.channel) {
                ++differing;
                d[x] = qRgb(255, 0, 0);
            } else {
                // Matching pixels show the golden at a third of its brightness (white becomes 85),
                // so the red ones stand out.
                const int grey = qGray(b[x]) / 3;
                d[x] = qRgb(grey, grey, grey);
            }
        }
    }
    // The golden is not null, so the area is above zero. At 100 by 100 pixels and the default
    // 0.002, 19 differing pixels pass (0.0019) and 21 fail (0.0021).
    const double share = static_cast<double>(differing) / (static_cast<double>(image.width()) * image.height());
    if (share > tolerance.pixels) {
        return fail(QStringLiteral("%1 pixels (%2%) differ, by up to %3")
                        .arg(differing)
                        .arg(share * 100.0, 0, 'f', 3)
                        .arg(worst),
                    diff);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult looksAlike(const QImage& actual, const QImage& expected, GoldenTolerance tolerance) {
    const QImage a = actual.convertToFormat(QImage::Format_ARGB32);
    const QImage b = expected.convertToFormat(QImage::Format_ARGB32);
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes differ";
    }
    qint64 differing = 0;
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const int distance = channelDistance(a.pixel(x, y), b.pixel(x, y));
            worst = std::max(worst, distance);
            differing += distance > tolerance.channel ? 1 : 0;
        }
    }
    // Multiplied out instead of divided, so two empty images compare as alike without a division
    // by zero.
    if (static_cast<double>(differing) > tolerance.pixels * a.width() * a.height()) {
        return ::testing::AssertionFailure() << differing << " pixels differ, by up to " << worst;
    }
    return ::testing::AssertionSuccess();
}

int worstChannelDifference(const QImage& a, const QImage& b) {
    int worst = 0;
    // The bounds come from `a`, so `b` must not be smaller.
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            worst = std::max(worst, channelDistance(a.pixel(x, y), b.pixel(x, y)));
        }
    }
    return worst;
}

bool samePixels(const QImage& a, const QImage& b, const QRect& area) {
    const QImage left = a.convertToFormat(QImage::Format_ARGB32);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32);
    // An empty or overhanging area counts as different, so a wrong rectangle cannot pass as a
    // match.
    if (area.isEmpty() || !left.rect().contains(area) || !right.rect().contains(area)) {
        return false;
    }
    const QRect& bounded = area;
    // QRect's `bottom` and `right` are the last pixels inside, hence `<=`: a height of 10 from 0
    // ends at 9.
    for (int y = bounded.top(); y <= bounded.bottom(); ++y) {
        for (int x = bounded.left(); x <= bounded.right(); ++x) {
            if (left.pixel(x, y) != right.pixel(x, y)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace quil::test
