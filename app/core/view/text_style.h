#pragma once

#include <QColor>
#include <QFont>
#include <QStringList>

#include <optional>

namespace quil {

// How a run of text looks: sizes are logical pixels. Views that lay text out themselves (painted
// instruments) read the fields; others take `font()` and the colour.
struct TextStyle {
    QStringList families;
    double size = 14.0;
    // CSS weights: 400 regular, 500 medium, 600 semibold, 700 bold.
    int weight = 400;
    // Added after every character.
    double letterSpacing = 0.0;
    QColor color;
    // The line's height as a multiple of `size`; the font's own when absent.
    std::optional<double> lineHeight;
    // Every digit takes the width of the widest one.
    bool tabularFigures = false;

    // The font: families, weight, letter spacing, and the size in whole pixels (at least 1).
    QFont font() const;
    // The same style with its size (not its letter spacing) grown by `factor`.
    TextStyle scaled(double factor) const;

    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

}  // namespace quil
