/*
 * Combines an input flag, the platform's animation setting and, on request, the app's lifecycle
 * and the widget's visibility into one answer on whether motion is allowed. Changes of the
 * followed inputs are funnelled into changed(), which carries no value; listeners call allowed(),
 * which works the answer out afresh from the current state.
 */
#include "app/core/view/motion_gate.h"

#include "app/core/view/view_environment.h"

#include <QEvent>
#include <QWidget>

namespace quil {

// The widget becomes the QObject parent and so deletes the gate; it must not be null when
// visibility is followed.
MotionGate::MotionGate(std::shared_ptr<ViewEnvironment> environment, QWidget* widget, Follows follows)
    : QObject(widget), m_environment(std::move(environment)), m_widget(widget), m_follows(follows) {
    connect(m_environment.get(), &ViewEnvironment::settingsChanged, this, &MotionGate::changed);
    if (m_follows.testFlag(Follow::lifecycle)) {
        connect(m_environment.get(), &ViewEnvironment::lifecycleChanged, this, &MotionGate::changed);
    }
    if (m_follows.testFlag(Follow::visibility)) {
        widget->installEventFilter(this);
    }
}

void MotionGate::setAnimate(bool animate) {
    // Setting the same value again emits nothing, so listeners don't re-run their motion rule
    // without a change.
    if (animate == m_animate) {
        return;
    }
    m_animate = animate;
    Q_EMIT changed();
}

bool MotionGate::allowed() const {
    if (!m_animate || m_environment->animationsDisabled()) {
        return false;
    }
    if (m_follows.testFlag(Follow::lifecycle) && !m_environment->resumed()) {
        return false;
    }
    // The QPointer turns null once the widget is destroyed, which counts as not shown.
    if (m_follows.testFlag(Follow::visibility) && !(m_widget && m_widget->isVisible())) {
        return false;
    }
    return true;
}

bool MotionGate::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends these to a widget when it or any of its ancestors is shown or hidden.
    if (watched == m_widget && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        Q_EMIT changed();
    }
    // The event is only observed: the base filter returns false, so it still reaches the widget.
    return QObject::eventFilter(watched, event);
}

}  // namespace quil
