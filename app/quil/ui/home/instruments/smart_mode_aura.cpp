#include "app/quil/ui/home/instruments/smart_mode_aura.h"

#include "app/core/motion/motion.h"
#include "app/core/motion/motion_driver.h"
#include "app/core/view/motion_gate.h"
#include "app/core/view/view_environment.h"

#include <QSignalBlocker>

namespace quil {

SmartModeAura::SmartModeAura(std::shared_ptr<ViewEnvironment> environment, SmartModeAuraInputs inputs, QWidget* parent)
    : PaintedLayer(SmartModeAuraPainter({}), kKey, parent),
      m_environment(std::move(environment)),
      m_inputs(inputs),
      m_gate(new MotionGate(m_environment, this, MotionGate::Follow::lifecycle | MotionGate::Follow::visibility)),
      m_activation(new Motion(m_environment->motionDriver(), kActivationDuration, 0.0, this)),
      m_ambience(new Motion(m_environment->motionDriver(), kAmbiencePeriod, 0.0, this)) {
    setPainter(SmartModeAuraPainter({.active = m_inputs.active, .activation = m_activation, .ambience = m_ambience}));
    connect(m_activation, &Motion::changed, this, &SmartModeAura::repaintLobes);
    follow(m_ambience, kAmbienceFrameInterval, m_environment->motionDriver()->clock(), [this] {
        // While the sweep runs, its frames show the breathing too.
        if (!m_activation->isAnimating()) {
            repaintLobes();
        }
    });
    {
        const QSignalBlocker quiet(m_gate);
        m_gate->setAnimate(m_inputs.animate);
    }
    connect(m_gate, &MotionGate::changed, this, [this] { syncMotion(false); });
    syncMotion(false);
}

SmartModeAura::~SmartModeAura() = default;

bool SmartModeAura::motionAllowed() const {
    return m_gate->allowed();
}

void SmartModeAura::setInputs(SmartModeAuraInputs inputs) {
    const SmartModeAuraInputs old = std::exchange(m_inputs, inputs);
    {
        const QSignalBlocker quiet(m_gate);
        m_gate->setAnimate(m_inputs.animate);
    }
    syncMotion(!old.active && m_inputs.active && old.animate);
    setPainter(SmartModeAuraPainter({.active = m_inputs.active, .activation = m_activation, .ambience = m_ambience}));
}

void SmartModeAura::repaintLobes() {
    // Switched off, a new painter repaints the whole layer once.
    if (!m_inputs.active) {
        return;
    }
    for (const QRectF& band : SmartModeAuraPainter::lobeBands(QSizeF(size()))) {
        update(band.toAlignedRect());
    }
}

void SmartModeAura::syncMotion(bool activated) {
    if (m_inputs.active && m_gate->allowed()) {
        if (activated) {
            m_activation->forward(0.0);
        }
        m_ambience->repeat();
        return;
    }
    m_activation->setValue(0.0);
    m_ambience->stop();
}

}  // namespace quil
