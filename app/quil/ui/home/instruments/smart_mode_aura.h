#pragma once

#include "app/core/time/clock.h"
#include "app/core/view/painted_layer.h"
#include "app/quil/ui/home/instruments/smart_mode_aura_painter.h"

#include <QImage>
#include <QRect>

#include <array>
#include <memory>

namespace quil {

class MotionGate;
class Motion;
class ViewEnvironment;

// What the home gives the aura on each of its builds.
struct SmartModeAuraInputs {
    // The selected mode is the Smart mode.
    bool active = false;
    // The home is in idle foreground.
    bool animate = false;
};

// The soft violet light along the left and right edges of the home while Smart is selected. It
// breathes with a 16 s ambience cycle, and when Smart has just been switched on in idle
// foreground a bright band sweeps up both edges once (1100 ms). Shown with Smart already
// selected, or switched on in the same change that brings the home back to idle foreground, it
// does not sweep.
//
// It moves only while motion is allowed (the `animate` input, the app resumed, the platform's
// animation setting, the aura shown); otherwise the sweep resets and the ambience freezes where
// it stands, resuming from there. The widget is the painted layer itself ("smart-mode-aura"):
// the home lays it behind its content, filling the screen; it takes no pointer input and is
// hidden from accessibility.
//
// Each of its frames repaints the window's content over it too, so it repaints only the bands
// along the edges where it paints, and the slow breathing alone at most every
// kAmbienceFrameInterval (in that time no pixel of its soft gradients changes by much more than
// half a step of colour); the sweep moves at the full frame rate. A frame's lobes are drawn once,
// at a quarter of the resolution and scaled up into one image per band (their falloff is far
// smoother than the scaling can show); every repaint until the next frame, whatever lies over the
// aura, copies them.
class SmartModeAura final : public PaintedLayer<SmartModeAuraPainter> {
public:
    static constexpr Duration kActivationDuration{1100};
    static constexpr Duration kAmbiencePeriod{16000};
    static constexpr Duration kAmbienceFrameInterval{200};
    static constexpr auto kKey = "smart-mode-aura";

    SmartModeAura(std::shared_ptr<ViewEnvironment> environment, SmartModeAuraInputs inputs, QWidget* parent = nullptr);
    ~SmartModeAura() override;

    const SmartModeAuraInputs& inputs() const { return m_inputs; }
    void setInputs(SmartModeAuraInputs inputs);

    bool motionAllowed() const;
    const Motion& activation() const { return *m_activation; }
    const Motion& ambience() const { return *m_ambience; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The lobes of the frame last drawn, per band, in the device pixels they were drawn for.
    struct Frame {
        QSize size;
        double ratio = 0;
        std::array<QRect, 2> bands;
        std::array<QImage, 2> images;
    };

    void syncMotion(bool activated);
    void repaintLobes();
    void drawFrame(double ratio);

    std::shared_ptr<ViewEnvironment> m_environment;
    SmartModeAuraInputs m_inputs;
    MotionGate* m_gate;
    Motion* m_activation;
    Motion* m_ambience;
    Frame m_frame;
    // A new frame is due: the phase, the sweep or the inputs moved since the last was drawn.
    bool m_frameDue = true;
};

}  // namespace quil
