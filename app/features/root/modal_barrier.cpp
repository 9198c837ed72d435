/*
 * Centres the dialog in a grid, paints translucent black over the barrier's own area and finishes
 * the dialog on a press outside its rectangle.
 */
#include "app/features/root/modal_barrier.h"

#include "app/features/dialogs/dialog_view.h"

#include <QGridLayout>
#include <QMouseEvent>
#include <QPainter>

namespace quil {

ModalBarrier::ModalBarrier(DialogView* dialog, QWidget* parent) : QWidget(parent), m_dialog(dialog) {
    setObjectName(QStringLiteral("modalBarrier"));
    auto* layout = new QGridLayout(this);
    layout->addWidget(dialog, 0, 0, Qt::AlignCenter);
}

void ModalBarrier::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // Both positions are in the barrier's coordinates. The pointer turns null once the dialog is
    // deleted.
    if (m_dialog && !m_dialog->geometry().contains(event->position().toPoint())) {
        m_dialog->finish();
    }
}

void ModalBarrier::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 138));
}

}  // namespace quil
