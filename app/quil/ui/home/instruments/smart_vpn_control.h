#pragma once

#include "app/core/time/clock.h"
#include "app/quil/ui/quil_haptics.h"

#include <QColor>
#include <QWidget>

#include <functional>
#include <memory>

namespace quil {

class MotionGate;
class Motion;
class ViewEnvironment;

// What the home gives the Smart switch on each of its builds.
struct SmartVpnControlInputs {
    // The selected mode is the Smart mode.
    bool selected = false;
    // Asked for the wanted state on a toggle; absent while the switch is disabled (the home
    // passes it only while the controller allows a selection and both Smart and Dynamic exist).
    std::function<void(bool)> onChanged;
    // The home is in idle foreground.
    bool animate = false;
};

// The Smart on/off switch with its caption "Smart" beneath it. A toggle plays the selection
// click and asks `onChanged` for the opposite of `selected`; the switch never changes itself, it
// follows the next `selected` it is given. While it is on and enabled a sheen and two waves flow
// through its track (8 s a cycle, frozen where they stand whenever motion stops), drawn at most
// every kFlowFrameInterval: they move under a pixel in that time.
//
// It moves only while motion is allowed: the `animate` input, the app resumed, the platform's
// animation setting and the switch being shown (a page pushed over the home hides it). Then a
// change of `selected` slides the knob with an ease-in-out cubic curve, 360 ms for the whole way
// and its share for a part; otherwise the knob jumps.
//
// Children: the tap area "smart-vpn-switch" (112 × 54, a check box named "Smart" for assistive
// technologies, focusable from the keyboard while enabled; Space and Enter toggle it) holding the
// painted layer "smart-vpn-switch-paint", which repaints alone on the motions (the flow only its
// opaque child "smart-vpn-switch-inside", the track's whole pixels); 9 below it the caption,
// hidden from accessibility, whose colour eases over 360 ms.
class SmartVpnControl final : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kSelectionDuration{360};
    static constexpr Duration kFlowPeriod{8000};
    static constexpr Duration kFlowFrameInterval{40};
    static constexpr Duration kCaptionDuration{360};
    static constexpr auto kSwitchKey = "smart-vpn-switch";
    static constexpr auto kPaintKey = "smart-vpn-switch-paint";
    static constexpr auto kInsideKey = "smart-vpn-switch-inside";
    static constexpr QSize kSwitchSize{112, 54};
    static constexpr int kCaptionGap = 9;

    SmartVpnControl(std::shared_ptr<ViewEnvironment> environment, QuilHaptics haptics, SmartVpnControlInputs inputs,
                    QWidget* parent = nullptr);
    ~SmartVpnControl() override;

    const SmartVpnControlInputs& inputs() const { return m_inputs; }
    // A new configuration from the home.
    void setInputs(SmartVpnControlInputs inputs);

    bool enabled() const { return static_cast<bool>(m_inputs.onChanged); }
    bool motionAllowed() const;
    // The selection progress (0 off, 1 on) and the flow phase.
    const Motion& selection() const { return *m_selection; }
    const Motion& flow() const { return *m_flow; }
    // The switch shows the keyboard focus ring.
    bool focused() const { return m_focused; }
    QColor captionColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class SwitchArea;
    class PaintLayer;
    class Caption;

    void syncMotion(bool selectionChanged);
    void toggle();
    void setFocused(bool focused);
    void refresh();

    std::shared_ptr<ViewEnvironment> m_environment;
    QuilHaptics m_haptics;
    SmartVpnControlInputs m_inputs;
    MotionGate* m_gate;
    Motion* m_selection;
    Motion* m_flow;
    Motion* m_captionTone;
    SwitchArea* m_area;
    PaintLayer* m_layer;
    Caption* m_caption;
    bool m_focused = false;
};

}  // namespace quil
