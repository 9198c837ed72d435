/*
 * Runs the aura's two motions and paints it from two kept images, one per edge band. Input changes
 * and gate changes both end in syncMotion, which starts or stops the motions. Their changed
 * signals reach repaintLobes, which marks the frame as due and requests updates of the bands.
 * paintEvent then has drawFrame refill the images if a frame is due or the size or pixel ratio
 * differs, and copies them to the widget. The motions are read in drawFrame, so several changes
 * before one paint cost a single frame.
 */
#include "app/quil/ui/home/instruments/smart_mode_aura.h"

#include "app/core/motion/motion.h"
#include "app/core/motion/motion_driver.h"
#include "app/core/view/motion_gate.h"
#include "app/core/view/paint_cache.h"
#include "app/core/view/view_environment.h"

#include <QPaintEvent>
#include <QSignalBlocker>

#include <cmath>

namespace quil {

SmartModeAura::SmartModeAura(std::shared_ptr<ViewEnvironment> environment, SmartModeAuraInputs inputs, QWidget* parent)
    : PaintedLayer(SmartModeAuraPainter({}), kKey, parent),
      m_environment(std::move(environment)),
      m_inputs(inputs),
      m_gate(new MotionGate(m_environment, this, MotionGate::Follow::lifecycle | MotionGate::Follow::visibility)),
      m_activation(new Motion(m_environment->motionDriver(), kActivationDuration, 0.0, this)),
      m_ambience(new Motion(m_environment->motionDriver(), kAmbiencePeriod, 0.0, this)) {
    // The base class needs a painter before the motions exist, so it starts with an inactive one
    // that is replaced here. paintEvent does not draw through this object; it uses the painter's
    // static functions.
    setPainter(SmartModeAuraPainter({.active = m_inputs.active, .activation = m_activation, .ambience = m_ambience}));
    connect(m_activation, &Motion::changed, this, &SmartModeAura::repaintLobes);
    m_ambience->setCycleFrameInterval(kAmbienceFrameInterval);
    connect(m_ambience, &Motion::changed, this, [this] {
        // While the sweep runs, its frames show the breathing too.
        if (!m_activation->isAnimating()) {
            repaintLobes();
        }
    });
    {
        const QSignalBlocker quiet(m_gate);
        m_gate->setAnimate(m_inputs.animate);
    }
    // A gate change passes false, so regaining permission to move restarts the breathing but not
    // the sweep.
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
        // A changed signal from the gate would run syncMotion(false) before the call below has
        // decided about the sweep.
        const QSignalBlocker quiet(m_gate);
        m_gate->setAnimate(m_inputs.animate);
    }
    // The sweep needs a switch from inactive to active with `animate` already true before this
    // change, so the old inputs are tested here. syncMotion still checks that the gate allows
    // motion now.
    syncMotion(!old.active && m_inputs.active && old.animate);
    if (old.active != m_inputs.active) {
        m_frameDue = true;
    }
    setPainter(SmartModeAuraPainter({.active = m_inputs.active, .activation = m_activation, .ambience = m_ambience}));
}

void SmartModeAura::repaintLobes() {
    m_frameDue = true;
    // Switched off, a new painter repaints the whole layer once.
    if (!m_inputs.active) {
        return;
    }
    for (const QRectF& band : SmartModeAuraPainter::lobeBands(QSizeF(size()))) {
        update(band.toAlignedRect());
    }
}

void SmartModeAura::resizeEvent(QResizeEvent* event) {
    PaintedLayer::resizeEvent(event);
    m_frameDue = true;
}

void SmartModeAura::paintEvent(QPaintEvent* event) {
    // Returning here leaves m_frameDue set, so the first paint after switching on draws a new
    // frame.
    if (!m_inputs.active || width() <= 0 || height() <= 0) {
        return;
    }
    QPainter painter(this);
    const double ratio = painter.device()->devicePixelRatioF();
    if (m_frameDue || m_frame.size != size() || m_frame.ratio != ratio) {
        drawFrame(ratio);
    }
    for (std::size_t i = 0; i < m_frame.bands.size(); ++i) {
        const QPoint origin = m_frame.bands[i].topLeft();
        painter.save();
        painter.translate(origin);
        // The image starts at its band's corner, so the exposed region is shifted into the same
        // coordinates as the translated painter.
        paint_cache::blit(painter, event->region().translated(-origin), m_frame.images[i]);
        painter.restore();
    }
}

void SmartModeAura::drawFrame(double ratio) {
    // Each coarse pixel stands for kCoarse × kCoarse device pixels; the lobes' radii are 90 px
    // and more, so the scaled-up falloff differs from a full drawing by well under a step of colour.
    constexpr int kCoarse = 4;
    // The scaling fills one span a row: strips of this many rows stay off Qt's thread pool (see
    // raster_strips.h).
    constexpr int kRows = 64;
    const QSizeF box(size());
    const bool active = m_inputs.active;
    const double activation = m_activation->value();
    const double ambience = m_ambience->value();
    const auto bands = SmartModeAuraPainter::lobeBands(box);
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const QRect band = bands[i].toAlignedRect() & rect();
        m_frame.bands[i] = band;
        // Rounded up so that a partly covered last pixel is kept: 161 wide at ratio 1.5 is 241.5,
        // giving 242.
        const QSize device(static_cast<int>(std::ceil(band.width() * ratio)), static_cast<int>(std::ceil(band.height() * ratio)));
        if (device.isEmpty()) {
            m_frame.images[i] = QImage();
            continue;
        }
        // The lobes go on past the box's edges, which the pixels along the edges are
        // interpolated from.
        QImage coarse(device.width() / kCoarse + 2, device.height() / kCoarse + 2, QImage::Format_ARGB32_Premultiplied);
        SmartModeAuraPainter::fillLobes(coarse, QPointF(band.topLeft()), kCoarse / ratio, box, active, activation,
                                        ambience);
        QImage& image = m_frame.images[i];
        // The buffer is reused from frame to frame without clearing, because the Source mode below
        // overwrites its pixels and `spread` covers the whole image.
        if (image.size() != device || image.format() != QImage::Format_ARGB32_Premultiplied) {
            image = QImage(device, QImage::Format_ARGB32_Premultiplied);
        }
        // A reused image still carries the ratio of the last frame. It must be 1 while the painter
        // works in device pixels, and is set back once that painter has ended.
        image.setDevicePixelRatio(1.0);
        {
            QPainter painter(&image);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            const QRectF spread(0, 0, coarse.width() * kCoarse, coarse.height() * kCoarse);
            for (int top = 0; top < device.height(); top += kRows) {
                // Each strip draws the same full `spread` and differs just in its clip, so the
                // interpolation runs on across strip borders without a seam.
                painter.setClipRect(QRect(0, top, device.width(), kRows));
                painter.drawImage(spread, coarse);
            }
        }
        image.setDevicePixelRatio(ratio);
    }
    m_frame.size = size();
    m_frame.ratio = ratio;
    m_frameDue = false;
}

void SmartModeAura::syncMotion(bool activated) {
    if (m_inputs.active && m_gate->allowed()) {
        if (activated) {
            m_activation->forward(0.0);
        }
        m_ambience->repeat();
        return;
    }
    // At 0 the sweep's pulse is 0, so no bright band stays frozen halfway up the edges. The
    // ambience is stopped without a reset and keeps its place.
    m_activation->setValue(0.0);
    m_ambience->stop();
}

}  // namespace quil
