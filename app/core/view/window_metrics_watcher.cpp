#include "app/core/view/window_metrics_watcher.h"

#include <QEvent>
#include <QWidget>

namespace quil {

WindowMetricsWatcher::WindowMetricsWatcher(QWidget* widget) : QObject(widget), m_widget(widget) {
    widget->installEventFilter(this);
    follow();
}

void WindowMetricsWatcher::follow() {
    QWidget* window = m_widget ? m_widget->window() : nullptr;
    if (window == m_window) {
        return;
    }
    if (m_window && m_window != m_widget) {
        m_window->removeEventFilter(this);
    }
    m_window = window;
    if (m_window && m_window != m_widget) {
        m_window->installEventFilter(this);
    }
}

bool WindowMetricsWatcher::eventFilter(QObject* watched, QEvent* event) {
    // A widget learns of its own new parent only; the next show follows an ancestor's move.
    if (watched == m_widget && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)) {
        follow();
    }
    // The size a window is first shown with is no change: it arrives before it is visible.
    const bool resized = event->type() == QEvent::Resize && m_window && m_window->isVisible();
    if (watched == m_window && (resized || event->type() == QEvent::ScreenChangeInternal)) {
        Q_EMIT changed();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace quil
