#pragma once

#include <QPainterPath>
#include <QRegion>
#include <QSizeF>

class QPainter;

namespace quil {

class Motion;

// Draws the Smart switch: a violet track that lights up with the selection, a white knob that
// slides from left (off) to right (on), a sheen and two waves flowing through the track while
// it is on, and the focus ring. Made anew on every new configuration of the switch; the switch's
// layer repaints on every frame of its two motions and when `shouldRepaint` says so.
class SmartVpnSwitchPainter {
public:
    struct Inputs {
        // Selection progress 0 (off) to 1 (on) and flow phase 0 to 1; compared by identity.
        // Null reads as 0.
        const Motion* selection = nullptr;
        const Motion* flow = nullptr;
        bool enabled = true;
        bool focused = false;
    };

    // How much a disabled switch keeps of its track and knob.
    static constexpr double kDisabledOpacity = 0.42;

    explicit SmartVpnSwitchPainter(Inputs inputs) : m_inputs(inputs) {}

    const Inputs& inputs() const { return m_inputs; }
    bool shouldRepaint(const SmartVpnSwitchPainter& old) const;
    // Paints into the box of `size` at the painter's origin (the switch's box is 112 × 54).
    void paint(QPainter& painter, QSizeF size) const;
    // Paints with explicit selection progress and flow phase.
    static void paint(QPainter& painter, QSizeF size, double selection, double flow, bool enabled, bool focused);

    // The drawing in three parts, so a layer can keep what the flow does not move: the track
    // (halo, fill, edge), the flow (sheen and waves, unclipped) to be shown inside `flowArea`
    // (the track's whole pixels less the knob), and the knob with its shadow and the focus ring.
    // `paint` draws the track, the flow clipped to its area, then the knob.
    static void paintTrack(QPainter& painter, QSizeF size, double selection, bool enabled);
    static void paintFlow(QPainter& painter, QSizeF size, double selection, double flow, bool enabled);
    static QPainterPath flowArea(QSizeF size, double selection);
    // The pixels the track covers whole, where an enabled track is opaque. The flow stays inside
    // them, so its frames never change a pixel the track shares with what lies under it.
    static QRegion trackInside(QSizeF size);
    static void paintKnob(QPainter& painter, QSizeF size, double selection, bool enabled, bool focused);

private:
    Inputs m_inputs;
};

}  // namespace quil
