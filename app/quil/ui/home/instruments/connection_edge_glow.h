#pragma once

#include "app/core/time/clock.h"
#include "app/core/view/painted_layer.h"
#include "app/quil/ui/home/instruments/connection_edge_glow_painter.h"

#include <QColor>

#include <memory>

namespace quil {

class MotionGate;
class Motion;
class ViewEnvironment;

// What the home gives the glow on each of its builds.
struct ConnectionEdgeGlowInputs {
    bool connected = false;
    // The home is in idle foreground.
    bool animate = false;
    // Smart violet while the Smart mode is selected, else the accent red.
    QColor color;
};

// One 800 ms flash of light along the four window edges when the tunnel has just become
// connected in idle foreground. A connection that happens while `animate` is false never
// flashes, not even once the home is back; leaving the connected state, `stop`, `animate` turning
// false and the platform asking for animations to be disabled end a flash at once.
//
// The widget is the painted layer itself ("connection-edge-glow"): the home lays it in front of
// its content, filling the screen; it takes no pointer input and is hidden from accessibility.
class ConnectionEdgeGlow final : public PaintedLayer<ConnectionEdgeGlowPainter> {
public:
    static constexpr Duration kFlashDuration{800};
    static constexpr auto kKey = "connection-edge-glow";

    ConnectionEdgeGlow(std::shared_ptr<ViewEnvironment> environment, ConnectionEdgeGlowInputs inputs,
                       QWidget* parent = nullptr);
    ~ConnectionEdgeGlow() override;

    const ConnectionEdgeGlowInputs& inputs() const { return m_inputs; }
    void setInputs(ConnectionEdgeGlowInputs inputs);
    // Ends any flash (the home calls it whenever it reconciles its instruments outside idle
    // foreground).
    void stop();

    // `animate` and the platform's animation setting.
    bool allowed() const;
    const Motion& motion() const { return *m_motion; }

private:

    std::shared_ptr<ViewEnvironment> m_environment;
    ConnectionEdgeGlowInputs m_inputs;
    MotionGate* m_gate;
    Motion* m_motion;
};

}  // namespace quil
