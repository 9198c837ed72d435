#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/time/clock.h"
#include "app/quil/ui/home/instruments/subscription_pulse_painter.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <utility>
#include <vector>

namespace quil {

class Motion;
class ViewEnvironment;

// Covers the whole home and, on request, plays the 2.4 s wave that confirms a successful refresh
// of the subscriptions: the content fades into the home's background, three red rings grow from
// the power button until they pass the farthest corner, and the content fades back in, the power
// button staying visible throughout.
//
// Children, bottom to top: the home's content (`child`); while the wave runs the input shield
// "subscription-wave-input-shield", which swallows every click, while the content can take no
// keyboard focus and is left out of what assistive technologies read; and the wave's painted
// layer "subscription-success-pulse", which repaints alone on the wave and takes no input.
//
// Leaving the resumed state, a change of the window's metrics, and a change of the platform's
// settings while it asks for animations to be disabled each `stop` the wave.
class SubscriptionPulse final : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kWaveDuration{2400};
    static constexpr auto kShieldKey = "subscription-wave-input-shield";
    static constexpr auto kLayerKey = "subscription-success-pulse";

    // Takes `child` over as the content.
    SubscriptionPulse(std::shared_ptr<ViewEnvironment> environment, QWidget* child, QWidget* parent = nullptr);
    ~SubscriptionPulse() override;

    QWidget* child() const { return m_child; }

    // Plays the wave from `rect` (global coordinates: the power button). Completes when the wave
    // has finished or was interrupted (by `stop` or a later `playFrom`, which restarts it from
    // its own rectangle); at once while the platform asks for animations to be disabled or while
    // the element is not laid out (not shown, or of no width or height).
    QCoro::Task<void> playFrom(QRectF rect);
    // Ends the wave at once; the content is usable again.
    void stop();

    bool running() const { return m_running; }
    const Motion& motion() const { return *m_motion; }
    // The rings' centre relative to the element's size, and the source's rectangle in the
    // element's coordinates, as the latest `playFrom` set them.
    QPointF origin() const { return m_origin; }
    QRectF source() const { return m_source; }

    static double backdropOpacity(double v) { return SubscriptionPulsePainter::backdropOpacity(v); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Shield;
    class WaveLayer;

    void onRunEnded();
    void setRunning(bool running);
    void shutOutFocus();
    void restoreFocus();

    std::shared_ptr<ViewEnvironment> m_environment;
    QPointer<QWidget> m_child;
    Motion* m_motion;
    Shield* m_shield;
    WaveLayer* m_layer;
    QPointF m_origin{0.9, 0.1};
    QRectF m_source;
    bool m_running = false;
    bool m_restarting = false;
    Completer<void> m_wave;
    // The focus policies of the content's widgets, put back once the wave ends.
    std::vector<std::pair<QPointer<QWidget>, Qt::FocusPolicy>> m_focusPolicies;
};

}  // namespace quil
