#include "app/quil/ui/home/instruments/connection_edge_glow.h"

#include "app/core/motion/motion.h"
#include "app/core/view/motion_gate.h"
#include "app/core/view/view_environment.h"

#include <QSignalBlocker>

namespace quil {

ConnectionEdgeGlow::ConnectionEdgeGlow(std::shared_ptr<ViewEnvironment> environment, ConnectionEdgeGlowInputs inputs,
                                       QWidget* parent)
    : PaintedLayer(ConnectionEdgeGlowPainter({}), kKey, parent),
      m_environment(std::move(environment)),
      m_inputs(std::move(inputs)),
      // Only `animate` and the platform's setting: the glow does not follow the lifecycle.
      m_gate(new MotionGate(m_environment, this, {})),
      m_motion(new Motion(m_environment->motionDriver(), kFlashDuration, 0.0, this)) {
    setPainter(ConnectionEdgeGlowPainter({.progress = m_motion, .color = m_inputs.color}));
    // Out of a flash the glow draws nothing. Hidden then, it costs no paint on every repaint of
    // the home under it, and an opaque instrument under it repaints alone.
    hide();
    connect(m_motion, &Motion::changed, this, [this] { setVisible(!painter().blank(QSizeF(size()))); });
    follow(m_motion);
    {
        const QSignalBlocker quiet(m_gate);
        m_gate->setAnimate(m_inputs.animate);
    }
    connect(m_gate, &MotionGate::changed, this, [this] {
        if (!allowed()) {
            stop();
        }
    });
}

ConnectionEdgeGlow::~ConnectionEdgeGlow() = default;

bool ConnectionEdgeGlow::allowed() const {
    return m_gate->allowed();
}

void ConnectionEdgeGlow::setInputs(ConnectionEdgeGlowInputs inputs) {
    const ConnectionEdgeGlowInputs old = std::exchange(m_inputs, std::move(inputs));
    {
        const QSignalBlocker quiet(m_gate);
        m_gate->setAnimate(m_inputs.animate);
    }
    if (m_inputs.connected && allowed()) {
        // A flash already running goes on.
        if (!old.connected && old.animate) {
            m_motion->forward(0.0);
        }
    } else {
        stop();
    }
    setPainter(ConnectionEdgeGlowPainter({.progress = m_motion, .color = m_inputs.color}));
}

void ConnectionEdgeGlow::stop() {
    m_motion->setValue(0.0);
}

}  // namespace quil
