/*
 * Builds one corner bracket as a path, turns copies of it about the centre of the area and strokes
 * the four together with a round pen.
 */
#include "app/quil/ui/access/viewfinder_painter.h"

#include "app/quil/ui/theme/quil_colors.h"

#include <QPainter>
#include <QTransform>

namespace quil {

QPainterPath ViewfinderPainter::brackets(QSizeF size) {
    QPainterPath corner;
    corner.moveTo(22, 58);
    corner.lineTo(22, 38);
    corner.quadTo(22, 22, 38, 22);
    corner.lineTo(58, 22);

    const QPointF centre(size.width() / 2, size.height() / 2);
    QPainterPath all;
    for (const int degrees : {0, 90, 180, 270}) {
        QTransform turn;
        turn.translate(centre.x(), centre.y());
        turn.rotate(degrees);
        turn.translate(-centre.x(), -centre.y());
        // The transform's calls act on a point in reverse order: centre to origin, turn, then
        // back. In a 300 by 300 area the 90° turn takes (22, 22) to (278, 22), the top-right
        // corner.
        all.addPath(turn.map(corner));
    }
    return all;
}

void ViewfinderPainter::paint(QPainter& painter, QSizeF size) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor::fromRgba(colors::kAccent), kStrokeWidth);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(brackets(size));
    painter.restore();
}

}  // namespace quil
