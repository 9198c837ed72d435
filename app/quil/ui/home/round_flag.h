#pragma once

#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;

namespace quil {

// The round flag of a country, as the server lists and the power button show it: the country's
// square flag drawn into a circle. A code among flagCodes() without an image of its own in the
// flag set (four of them) gets a plain disc with the code's letters. Images are kept once drawn,
// per code and pixel size.
class RoundFlag {
public:
    // Whether the flag set has an image of `code`.
    static bool hasImage(const QString& code);
    // The flag of `code` in a square of `diameter` pixels, transparent outside the circle; a null
    // image for a code outside flagCodes() or a diameter below 1.
    static QImage image(const QString& code, int diameter);
    // Draws the flag of `code` into the circle that fills `box`, sharp at the painter's scale.
    static void paint(QPainter& painter, const QRectF& box, const QString& code);
};

}  // namespace quil
