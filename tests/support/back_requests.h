#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

namespace quil::test {

// The user's two back requests, sent to `target` as the platform would deliver them: Escape
// pressed with the focus there, and the mouse's back button pressed over it.
inline void escape(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

inline void backButton(QWidget* target) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), target->mapToGlobal(QPointF(1, 1)), Qt::BackButton,
                      Qt::BackButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

}  // namespace quil::test
