#pragma once

#include "app/core/view/text_style.h"

#include <QLocale>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace quil {

class Motion;

// Draws a session timer's label, rolling the digits that changed from the previous label: the
// old digit folds up and fades while the new one unfolds from below, and the separators and
// unchanged digits stand still. Made anew for every new configuration of the timer; the timer's
// layer repaints when `shouldRepaint` says so and on every frame of the roll.
//
// A label is laid out on one line from the top left corner, one piece per character: digits
// take the width of the widest digit (tabular figures) and every character is followed by the
// style's letter spacing, so a digit drawn or not keeps its place.
class RollingTimerPainter {
public:
    struct Inputs {
        // The roll's progress; compared by identity. Null draws the current label at rest.
        const Motion* progress = nullptr;
        QString previous;
        QString current;
        TextStyle style;
        double textScale = 1.0;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        std::optional<QLocale> locale;
    };

    explicit RollingTimerPainter(Inputs inputs) : m_inputs(std::move(inputs)) {}

    const Inputs& inputs() const { return m_inputs; }
    bool shouldRepaint(const RollingTimerPainter& old) const;
    // Paints into the box of `size` at the painter's origin; nothing for an empty box.
    void paint(QPainter& painter, QSizeF size) const;

    // The box `label` takes in `style` under `textScale`.
    static QSizeF measure(const QString& label, const TextStyle& style, double textScale);
    // Where each character's piece stands in that box, letter spacing left out.
    static std::vector<QRectF> pieces(const QString& label, const TextStyle& style, double textScale);

private:
    struct Line;
    static Line layout(const QString& label, const TextStyle& style, double textScale);
    static void draw(QPainter& painter, const Line& line, const QString& label, const std::vector<bool>& shown);

    Inputs m_inputs;
};

}  // namespace quil
