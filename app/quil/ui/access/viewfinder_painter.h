#pragma once

#include <QPainterPath>
#include <QSizeF>

class QPainter;

namespace quil {

// The camera's viewfinder: four red corner brackets drawn over the picture.
class ViewfinderPainter {
public:
    static constexpr double kStrokeWidth = 2.5;

    // The four brackets of an area of `size`, each its own subpath: the top-left one runs from
    // (22, 58) up to (22, 38), curves about (22, 22) to (38, 22) and runs on to (58, 22); the
    // others are the same shape turned by 90°, 180° and 270° about the area's centre.
    static QPainterPath brackets(QSizeF size);
    static void paint(QPainter& painter, QSizeF size);
};

}  // namespace quil
