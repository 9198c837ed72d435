/*
 * Shows elapsed session time as a label whose digits roll from one second to the next. setInputs
 * compares the old and new labels, starts the motion or jumps it to its end value 1.0, and refresh
 * then hands a new painter to the layer. During a roll the layer repaints from the motion's own
 * signal, with no new painter per frame. Content scale affects only drawing and the size hint,
 * while naturalSize stays unscaled for the parent to measure.
 */
#include "app/quil/ui/session_timer/rolling_session_timer.h"

#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"
#include "app/core/view/view_environment.h"
#include "app/core/view/window_metrics_watcher.h"

#include <QPainter>

#include <cmath>
#include <initializer_list>
#include <optional>
#include <vector>

namespace quil {

// The timer's drawing, in a layer of its own: it repaints the rolling digits on every frame of
// the roll, and everything when a new painter differs from the one it has.
class RollingSessionTimer::RollLayer final : public QWidget {
public:
    RollLayer(RollingTimerPainter painter, const Motion* motion, QWidget* parent)
        : QWidget(parent), m_painter(std::move(painter)) {
        setObjectName(QString::fromLatin1(kRollLayerKey));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        // The timer widget carries the label as its accessible name, so the layer would only be a
        // second, nameless element.
        hideFromAccessibility(this);
        connect(motion, &Motion::changed, this, [this] { update(rolling()); });
    }

    void setPainter(RollingTimerPainter painter) {
        const bool repaint = painter.shouldRepaint(m_painter);
        // Must run before the move below, because it compares the new painter with the one still
        // held.
        const std::optional<QRect> digits = changedDigits(m_painter, painter);
        m_painter = std::move(painter);
        if (repaint) {
            update(digits.value_or(rect()));
        }
    }
    void setScale(double scale) {
        if (scale != m_scale) {
            m_scale = scale;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.scale(m_scale, m_scale);
        // The painter works in unscaled units: a layer 100 pixels wide at scale 0.5 is passed as
        // 200 wide.
        m_painter.paint(painter, QSizeF(size()) / m_scale);
    }

private:
    // Where the digits of the roll are drawn: the whole layer when its labels do not line up.
    QRect rolling() const { return digitsBox(m_painter.inputs(), {m_painter.inputs().previous}); }

    // What a new painter changes when it differs from `old` only in its labels, all of one
    // length: the positions where any of the four labels differ (the others are drawn alike).
    std::optional<QRect> changedDigits(const RollingTimerPainter& old, const RollingTimerPainter& next) const {
        const RollingTimerPainter::Inputs& a = old.inputs();
        const RollingTimerPainter::Inputs& b = next.inputs();
        if (a.progress != b.progress || !(a.style == b.style) || a.textScale != b.textScale || a.direction != b.direction ||
            a.locale != b.locale || a.current.size() != b.current.size()) {
            return std::nullopt;
        }
        // Covers the digits left over from the last roll as well as those of the next. Going from
        // 08→09 to 09→10 in the seconds, the new label differs from 08 and 09 in both places, so
        // both are repainted.
        return digitsBox(b, {a.previous, a.current, b.previous});
    }

    // The box of the positions where `inputs.current` differs from any of `others`, with room
    // for the glyphs' overhang; the whole layer when one does not line up with it.
    QRect digitsBox(const RollingTimerPainter::Inputs& inputs, std::initializer_list<QString> others) const {
        const QString& current = inputs.current;
        for (const QString& other : others) {
            if (other.size() != current.size()) {
                return rect();
            }
        }
        const std::vector<QRectF> pieces = RollingTimerPainter::pieces(current, inputs.style, inputs.textScale);
        QRectF changed;
        for (qsizetype i = 0; i < current.size(); ++i) {
            for (const QString& other : others) {
                if (other[i] != current[i]) {
                    changed |= pieces[static_cast<std::size_t>(i)];
                }
            }
        }
        if (changed.isEmpty()) {
            // No position differs, so the empty rectangle makes update() do nothing.
            return {};
        }
        const double overhang = 0.25 * changed.height();
        const QRectF box(changed.left() - overhang, -2.0, changed.width() + 2 * overhang, changed.height() + 4.0);
        // Measured in unscaled units until here; the result is scaled, rounded outward to whole
        // pixels and clipped to the layer.
        return QRectF(box.topLeft() * m_scale, box.size() * m_scale).toAlignedRect() & rect();
    }

    RollingTimerPainter m_painter;
    double m_scale = 1.0;
};

RollingSessionTimer::RollingSessionTimer(std::shared_ptr<ViewEnvironment> environment, SessionTimerInputs inputs,
                                         QWidget* parent)
    : QWidget(parent),
      m_environment(std::move(environment)),
      m_inputs(std::move(inputs)),
      m_motion(new Motion(m_environment->motionDriver(), kRollDuration, 1.0, this)),
      m_layer(nullptr),
      m_previous(label()) {
    m_motion->setRunFrameInterval(kRollFrameInterval);
    // Created only after the motion, which the layer connects to and the painter points at.
    m_layer = new RollLayer(makePainter(), m_motion, this);
    setAccessibleName(label());
    connect(m_environment.get(), &ViewEnvironment::lifecycleChanged, this, [this](AppLifecycleState state) {
        if (state != AppLifecycleState::resumed) {
            snap();
        }
    });
    connect(m_environment.get(), &ViewEnvironment::settingsChanged, this, [this]() {
        // Unlike snap, this leaves m_snapped alone, so the next second may still roll under the
        // new settings.
        endRoll();
        refresh();
    });
    connect(new WindowMetricsWatcher(this), &WindowMetricsWatcher::changed, this, &RollingSessionTimer::snap);
}

RollingSessionTimer::~RollingSessionTimer() = default;

qint64 RollingSessionTimer::seconds(Duration elapsed, bool connected) {
    if (!connected) {
        return 0;
    }
    // Drops the fraction, so 1999 ms counts as 1, and holds a negative time at 0.
    return std::max<qint64>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

QString RollingSessionTimer::label(qint64 seconds) {
    // Two digits are a minimum, not a limit: 3661 gives 01:01:01, and 360000 gives 100:00:00, one
    // character longer.
    const auto pad = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return pad(seconds / 3600) + QLatin1Char(':') + pad(seconds / 60 % 60) + QLatin1Char(':') + pad(seconds % 60);
}

QString RollingSessionTimer::label() const {
    return label(seconds(m_inputs.elapsed, m_inputs.connected));
}

void RollingSessionTimer::setInputs(SessionTimerInputs next) {
    const SessionTimerInputs old = std::exchange(m_inputs, std::move(next));
    const qint64 oldSeconds = seconds(old.elapsed, old.connected);
    const qint64 newSeconds = seconds(m_inputs.elapsed, m_inputs.connected);
    const QString oldLabel = label(oldSeconds);
    const QString newLabel = label(newSeconds);
    if (oldLabel == newLabel) {
        // With the same label a running roll goes on, unless the session has disconnected or
        // animation was turned off.
        if (!(m_inputs.connected && m_inputs.animate)) {
            m_motion->setValue(1.0);
        }
    } else {
        // Only a plain one-second step rolls. Connecting, a skipped second, a tick during a
        // running roll, the first change after a snap, or a longer label (99:59:59 to 100:00:00)
        // jumps straight to the new label.
        const bool rolls = old.connected && m_inputs.connected && old.animate && m_inputs.animate &&
                           !m_environment->animationsDisabled() && !m_snapped && !m_motion->isAnimating() &&
                           newSeconds == oldSeconds + 1 && oldLabel.size() == newLabel.size();
        m_previous = oldLabel;
        // Cleared only when the label changes, so calls within the same second do not use up the
        // snap.
        m_snapped = false;
        if (rolls) {
            m_motion->forward(0.0);
        } else {
            m_motion->setValue(1.0);
        }
    }
    refresh();
}

void RollingSessionTimer::snap() {
    // Also keeps the next label change from rolling, which endRoll does not.
    m_snapped = true;
    m_motion->setValue(1.0);
}

void RollingSessionTimer::endRoll() {
    if (m_motion->isAnimating()) {
        m_motion->setValue(1.0);
    }
}

QSizeF RollingSessionTimer::naturalSize() const {
    return RollingTimerPainter::measure(label(), m_inputs.style, m_environment->textScale());
}

void RollingSessionTimer::setContentScale(double scale) {
    // This early return also ends the exchange with a parent that sets the scale again whenever
    // updateGeometry asks it for layout.
    if (scale == m_contentScale) {
        return;
    }
    m_contentScale = scale;
    m_layer->setScale(scale);
    updateGeometry();
}

QSize RollingSessionTimer::sizeHint() const {
    const QSizeF size = naturalSize() * m_contentScale;
    return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

void RollingSessionTimer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_layer->setGeometry(rect());
}

void RollingSessionTimer::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    endRoll();
}

RollingTimerPainter RollingSessionTimer::makePainter() const {
    // Takes a snapshot of the labels and style but a pointer to the motion, so refresh must follow
    // a change to any of the former.
    return RollingTimerPainter({.progress = m_motion,
                                .previous = m_previous,
                                .current = label(),
                                .style = m_inputs.style,
                                .textScale = m_environment->textScale(),
                                .direction = layoutDirection(),
                                .locale = locale()});
}

void RollingSessionTimer::refresh() {
    const QString current = label();
    if (accessibleName() != current) {
        setAccessibleName(current);
    }
    m_layer->setPainter(makePainter());
    // The label may have grown or shrunk, so the parent is asked to measure again.
    updateGeometry();
}

}  // namespace quil
