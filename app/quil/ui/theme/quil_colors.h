#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QRectF>

namespace quil::colors {

// The colours with a fixed meaning across the home and its instruments; the theme is built from
// them, and painted instruments repeat them.
inline constexpr QRgb kAccent = 0xFFD65347;         // connected state, download, highlights
inline constexpr QRgb kSmartViolet = 0xFF9747FF;    // everything tied to the Smart mode
inline constexpr QRgb kDeepRed = 0xFF590E07;        // filled buttons, the orbit outside Smart
inline constexpr QRgb kDeeperRed = 0xFF78170D;      // the refresh wave, containers
inline constexpr QRgb kText = 0xFFF6F4F4;
inline constexpr QRgb kSecondaryText = 0xFFA6A3A3;
inline constexpr QRgb kOutline = 0xFF343234;        // outlines and empty tracks
inline constexpr QRgb kPageBackground = 0xFF08090B;
inline constexpr QRgb kOnAccent = 0xFFFFF5F1;       // text and icons on the reds
inline constexpr QRgb kSurface = 0xFF191A1D;
inline constexpr QRgb kFieldFill = 0xFF111215;

// `color` with its alpha set to `opacity` (clamped to 0..1), whatever its own alpha was.
inline QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity < 0.0 ? 0.0 : (opacity > 1.0 ? 1.0 : opacity)));
    return color;
}

// The home's background, corner to corner over `area`; the pages the home opens in its own frame
// lie on the same one.
inline QLinearGradient homeBackground(const QRectF& area) {
    QLinearGradient gradient(area.topLeft(), area.bottomRight());
    gradient.setColorAt(0.0, QColor::fromRgba(0xFF242123));
    gradient.setColorAt(0.5, QColor::fromRgba(kPageBackground));
    gradient.setColorAt(1.0, QColor::fromRgba(0xFF151112));
    return gradient;
}

}  // namespace quil::colors
