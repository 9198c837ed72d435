/*
 * Runs one wave at a time over a content widget, driven by a Motion whose value the wave layer
 * paints. playFrom fixes the geometry, starts the motion and returns a task that waits on m_wave.
 * The end of a run reaches onRunEnded, which completes that wait and lets setRunning take down the
 * shield and the layer and give the focus policies back. stop has no teardown of its own and goes
 * through the motion as well. m_restarting keeps the end of an interrupted run from taking down
 * the overlay that the next run goes on using.
 */
#include "app/quil/ui/home/instruments/subscription_pulse.h"

#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"
#include "app/core/view/painted_layer.h"
#include "app/core/view/view_environment.h"
#include "app/core/view/window_metrics_watcher.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>

#include <algorithm>

namespace quil {

// Lies over the content while the wave runs and swallows every pointer event; it cannot be
// dismissed, not even through assistive technologies (which do not see it).
class SubscriptionPulse::Shield final : public QWidget {
public:
    explicit Shield(QWidget* parent) : QWidget(parent) {
        setObjectName(QString::fromLatin1(kShieldKey));
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hideFromAccessibility(this);
    }

protected:
    // Accepting the event and returning true keeps Qt from offering it to the parent widget. Types
    // outside the list, such as paint and resize, take the usual path.
    bool event(QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
            event->accept();
            return true;
        default:
            return QWidget::event(event);
        }
    }
};

// The wave's drawing, in a layer of its own that repaints on every frame of the wave.
class SubscriptionPulse::WaveLayer final : public PaintedLayer<SubscriptionPulsePainter> {
public:
    using PaintedLayer::PaintedLayer;
};

namespace {

// The element as assistive technologies see it: while the wave runs the content is left out.
class PulseAccessible final : public QAccessibleWidget {
public:
    explicit PulseAccessible(SubscriptionPulse* pulse) : QAccessibleWidget(pulse), m_pulse(pulse) {}

    // The count, the lookup and the index all go through reachable, so they agree with one another
    // as the wave starts and stops.
    int childCount() const override { return static_cast<int>(reachable().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto children = reachable();
        if (index < 0 || index >= static_cast<int>(children.size())) {
            return nullptr;
        }
        return QAccessible::queryAccessibleInterface(children[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) {
            return -1;
        }
        const auto children = reachable();
        const auto found = std::find(children.begin(), children.end(), child->object());
        return found == children.end() ? -1 : static_cast<int>(found - children.begin());
    }

private:
    // Built anew on each call because the answer depends on running(): the content drops out
    // during a wave and returns after it. Hidden widgets are left out, and so are windows, which
    // are children by ownership only.
    std::vector<QObject*> reachable() const {
        std::vector<QObject*> children;
        for (QWidget* widget : m_pulse->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (widget->isWindow() || widget->isHidden() || (m_pulse->running() && widget == m_pulse->child())) {
                continue;
            }
            children.push_back(widget);
        }
        return children;
    }

    SubscriptionPulse* m_pulse;
};

// A task that is already complete, for requests that play no wave; the co_return makes the
// function a coroutine.
QCoro::Task<void> finished() {
    co_return;
}

}  // namespace

SubscriptionPulse::SubscriptionPulse(std::shared_ptr<ViewEnvironment> environment, QWidget* child, QWidget* parent)
    : QWidget(parent),
      m_environment(std::move(environment)),
      m_child(child),
      m_motion(new Motion(m_environment->motionDriver(), kWaveDuration, 0.0, this)),
      m_shield(nullptr),
      m_layer(nullptr) {
    // Accessibility factories are registered for the whole process, so the static initialiser
    // installs this one once, however many elements are made. It returns null for other objects,
    // which leaves them to the remaining factories.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
            auto* pulse = dynamic_cast<SubscriptionPulse*>(object);
            return pulse ? new PulseAccessible(pulse) : nullptr;
        });
        return true;
    }();
    static_cast<void>(factoryInstalled);

    if (m_child) {
        // setParent leaves a widget hidden, so the content has to be shown again explicitly.
        m_child->setParent(this);
        m_child->show();
    }
    m_shield = new Shield(this);
    m_shield->hide();
    m_layer = new WaveLayer(SubscriptionPulsePainter({.progress = m_motion, .origin = m_origin, .source = m_source}),
                            kLayerKey, this);
    m_layer->follow(m_motion);
    // Between waves the layer draws nothing: hidden, it costs no paint on every repaint of the
    // content, and an opaque instrument in the content repaints alone.
    m_layer->hide();
    connect(m_motion, &Motion::runEnded, this, &SubscriptionPulse::onRunEnded);
    connect(m_environment.get(), &ViewEnvironment::lifecycleChanged, this, [this](AppLifecycleState state) {
        if (state != AppLifecycleState::resumed) {
            stop();
        }
    });
    connect(m_environment.get(), &ViewEnvironment::settingsChanged, this, [this] {
        if (m_environment->animationsDisabled()) {
            stop();
        }
    });
    connect(new WindowMetricsWatcher(this), &WindowMetricsWatcher::changed, this, &SubscriptionPulse::stop);
}

SubscriptionPulse::~SubscriptionPulse() {
    // Whoever still waits for the wave hears it ended.
    m_wave.complete();
}

QCoro::Task<void> SubscriptionPulse::playFrom(QRectF rect) {
    // Returning here leaves the origin, the source and a wave already running as they were. The
    // size check also guards the divisions by width and height below.
    if (m_environment->animationsDisabled() || !isVisible() || width() <= 0 || height() <= 0) {
        return finished();
    }
    const QPointF centre = mapFromGlobal(rect.center());
    // In an element of 300 × 600 a centre at (150, 480) gives the origin (0.5, 0.8). A centre
    // outside the element is moved to its edge, while m_source keeps the real position.
    m_origin = QPointF(std::clamp(centre.x() / width(), 0.0, 1.0), std::clamp(centre.y() / height(), 0.0, 1.0));
    m_source = QRectF(centre - QPointF(rect.width() / 2, rect.height() / 2), rect.size());
    m_layer->setPainter(SubscriptionPulsePainter({.progress = m_motion, .origin = m_origin, .source = m_source}));
    // Set just around the restart: a run that ends inside forward still completes its wait, but
    // onRunEnded then leaves the shield and the layer up.
    m_restarting = true;
    // Interrupting a running wave completes the earlier call's wait.
    m_motion->forward(0.0);
    m_restarting = false;
    // Replaced only after forward, since otherwise the end of the interrupted run would complete
    // the new call's wait instead of the old one's.
    m_wave = Completer<void>();
    setRunning(true);
    return m_wave.future().task();
}

void SubscriptionPulse::stop() {
    m_motion->setValue(0.0);
}

void SubscriptionPulse::onRunEnded() {
    m_wave.complete();
    if (!m_restarting) {
        setRunning(m_motion->isAnimating());
    }
}

// Each branch runs once per change. That matters on a restart: a second shutOutFocus would record
// NoFocus as the policy to put back, and the content could never take focus again.
void SubscriptionPulse::setRunning(bool running) {
    if (running == m_running) {
        return;
    }
    m_running = running;
    if (m_running) {
        shutOutFocus();
        m_shield->setGeometry(rect());
        m_shield->show();
        // Raising the shield first and the layer second puts both over the content, with the
        // drawing on top.
        m_shield->raise();
        m_layer->show();
        m_layer->raise();
    } else {
        m_shield->hide();
        m_layer->hide();
        restoreFocus();
    }
    // reachable now gives another list, so assistive technologies are told to read the children
    // again.
    QAccessibleEvent changed(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&changed);
}

void SubscriptionPulse::shutOutFocus() {
    if (!m_child) {
        return;
    }
    QWidget* focused = QApplication::focusWidget();
    // NoFocus only refuses focus from then on; a widget that already holds it would go on
    // receiving keys, so it is cleared first.
    if (focused && (focused == m_child || m_child->isAncestorOf(focused))) {
        focused->clearFocus();
    }
    m_focusPolicies.clear();
    QList<QWidget*> widgets = m_child->findChildren<QWidget*>();
    // findChildren returns descendants at every depth but not the widget it is called on, so the
    // content itself is added by hand.
    widgets.prepend(m_child);
    for (QWidget* widget : widgets) {
        m_focusPolicies.emplace_back(widget, widget->focusPolicy());
        widget->setFocusPolicy(Qt::NoFocus);
    }
}

void SubscriptionPulse::restoreFocus() {
    for (const auto& [widget, policy] : m_focusPolicies) {
        // The entry reads null if the widget was destroyed during the wave.
        if (widget) {
            widget->setFocusPolicy(policy);
        }
    }
    m_focusPolicies.clear();
}

void SubscriptionPulse::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_child) {
        m_child->setGeometry(rect());
    }
    // The overlay follows the size even while hidden, and a resize in the middle of a wave leaves
    // no uncovered strip.
    m_shield->setGeometry(rect());
    m_layer->setGeometry(rect());
}

}  // namespace quil
