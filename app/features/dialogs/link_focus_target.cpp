#include "app/features/dialogs/link_focus_target.h"

#include <QKeyEvent>

namespace quil {

LinkFocusTarget::LinkFocusTarget(QString key, QWidget* parent) : QWidget(parent), m_key(std::move(key)) {
    setObjectName(m_key);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(0, 0);
}

bool LinkFocusTarget::isSelectKey(int key) {
    // Tab is left out on purpose: walking through the dialog with it must not open pages.
    return key == Qt::Key_Select || key == Qt::Key_Return || key == Qt::Key_Enter;
}

void LinkFocusTarget::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    Q_EMIT focusChanged(true);
}

void LinkFocusTarget::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    Q_EMIT focusChanged(false);
}

void LinkFocusTarget::keyReleaseEvent(QKeyEvent* event) {
    if (isSelectKey(event->key()) && !event->isAutoRepeat()) {
        event->accept();
        Q_EMIT activated();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

}  // namespace quil
