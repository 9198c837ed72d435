/*
 * Wraps a child widget and funnels every reason for closing into close(), which reports a change
 * only when something was open. Lifecycle and metrics signals, new inputs and cancelled pointers
 * all end there. The subscription to the quality controller follows the inputs: listenTo() drops
 * the old one before it takes the next.
 */
#include "app/quil/ui/home/transport_wheel_trigger.h"

#include "app/core/view/view_environment.h"
#include "app/core/view/window_metrics_watcher.h"
#include "app/quil/domain/transport_quality_controller.h"

#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace quil {

namespace {

// A mode whose configuration changed under the same id counts as a different one. Two absent modes
// are the same; after the first check `!a` means that both are absent.
bool sameMode(const std::optional<VpnMode>& a, const std::optional<VpnMode>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || (a->id() == b->id() && a->configurationFingerprint() == b->configurationFingerprint());
}

}  // namespace

TransportWheelTrigger::TransportWheelTrigger(std::shared_ptr<ViewEnvironment> environment,
                                             TransportWheelTriggerInputs inputs, QWidget* child, QWidget* parent)
    : QWidget(parent), m_environment(std::move(environment)), m_inputs(std::move(inputs)), m_child(child) {
    setObjectName(QString::fromLatin1(kTriggerLabel));
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_child);
    m_child->installEventFilter(this);
    // The signal reports later changes only, so the state at construction has to be read once.
    m_foreground = m_environment->resumed();
    connect(m_environment.get(), &ViewEnvironment::lifecycleChanged, this, [this](AppLifecycleState state) {
        m_foreground = state == AppLifecycleState::resumed;
        if (!m_foreground) {
            close();
        }
    });
    connect(new WindowMetricsWatcher(this), &WindowMetricsWatcher::changed, this, &TransportWheelTrigger::close);
    listenTo(m_inputs.quality);
}

// The listener captures a bare `this`, so it is cancelled before anything else. close() may still
// emit openChanged(false) while the trigger is being destroyed.
TransportWheelTrigger::~TransportWheelTrigger() {
    m_qualityListening.cancel();
    close();
}

void TransportWheelTrigger::setInputs(TransportWheelTriggerInputs inputs) {
    // The comparison must come before the move, which overwrites the old inputs. Closing happens
    // for any new inputs, but listening again only for another controller or mode.
    const bool sourceChanged = inputs.quality != m_inputs.quality || !sameMode(inputs.mode, m_inputs.mode);
    m_inputs = std::move(inputs);
    close();
    if (sourceChanged) {
        listenTo(m_inputs.quality);
        // After the next frame, as the trigger's children are built by then.
        QTimer::singleShot(0, this, &TransportWheelTrigger::qualityChanged);
    }
}

// The early return makes repeated calls harmless, and openChanged(false) is emitted once per
// closing.
void TransportWheelTrigger::close() {
    if (!m_open) {
        return;
    }
    m_open = false;
    Q_EMIT openChanged(false);
}

bool TransportWheelTrigger::eventFilter(QObject* watched, QEvent* event) {
    // Only watches: the child's pointer input is its own.
    if (watched == m_child && (event->type() == QEvent::TouchCancel || event->type() == QEvent::UngrabMouse)) {
        close();
    }
    return false;
}

// With a null or disposed controller the trigger is left without a subscription, as the old one is
// already cancelled.
void TransportWheelTrigger::listenTo(const std::shared_ptr<TransportQualityController>& quality) {
    m_qualityListening.cancel();
    if (quality && !quality->isDisposed()) {
        m_qualityListening = quality->addListener([this] { qualityChanged(); });
    }
}

void TransportWheelTrigger::qualityChanged() {
    // An open wheel shows the bars of the new measurements.
    if (m_open) {
        update();
    }
}

}  // namespace quil
