#include "app/quil/ui/home/instruments/smart_vpn_control.h"

#include "app/core/motion/curves.h"
#include "app/core/motion/motion.h"
#include "app/core/motion/motion_driver.h"
#include "app/core/view/accessibility.h"
#include "app/core/view/motion_gate.h"
#include "app/core/view/paint_cache.h"
#include "app/core/view/painted_layer.h"
#include "app/core/view/text_style.h"
#include "app/core/view/view_environment.h"
#include "app/quil/ui/home/instruments/smart_vpn_switch_painter.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPointer>
#include <QPaintEvent>
#include <QPainter>
#include <QSignalBlocker>

#include <cmath>
#include <tuple>

namespace quil {

namespace {

constexpr QRgb kCaptionOn = 0xFFC09AFF;
const QString kLabel = QStringLiteral("Smart");

TextStyle captionStyle(double textScale) {
    return TextStyle{.families = {QString::fromLatin1(QuilFonts::kFamily), QString::fromLatin1(QuilFonts::kEmojiFamily)},
                     .size = 16.0 * textScale,
                     .weight = 700};
}

}  // namespace

// The switch's tap area: takes the keyboard focus while enabled, toggles on a tap anywhere in
// its box and on Space or Enter.
class SmartVpnControl::SwitchArea final : public QWidget {
public:
    explicit SwitchArea(SmartVpnControl* control) : QWidget(control), m_control(control) {
        setObjectName(QString::fromLatin1(kSwitchKey));
        setAccessibleName(kLabel);
    }

    SmartVpnControl* control() const { return m_control; }
    void activate() { m_control->toggle(); }

    void setInteractive(bool interactive) {
        setEnabled(interactive);
        // A tap does not take the focus: the ring shows only for keyboard focus.
        setFocusPolicy(interactive ? Qt::TabFocus : Qt::NoFocus);
        setCursor(interactive ? Qt::PointingHandCursor : Qt::ArrowCursor);
        if (!interactive) {
            m_pressed = false;
        }
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        m_pressed = event->button() == Qt::LeftButton;
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        const bool tap = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
        m_pressed = false;
        event->accept();
        if (tap) {
            activate();
        }
    }
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
            event->accept();
            if (!event->isAutoRepeat()) {
                activate();
            }
            return;
        }
        QWidget::keyPressEvent(event);
    }
    // The ring is the keyboard's focus highlight: it shows when the focus came from the keyboard
    // (and again when the window comes back with it), not when the window merely handed its
    // first focus to the switch.
    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        switch (event->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
            m_keyboardFocus = true;
            break;
        case Qt::ActiveWindowFocusReason:
        case Qt::PopupFocusReason:
            break;
        default:
            m_keyboardFocus = false;
            break;
        }
        m_control->setFocused(m_keyboardFocus);
    }
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) {
            m_keyboardFocus = false;
        }
        m_control->setFocused(false);
    }

private:
    SmartVpnControl* m_control;
    bool m_pressed = false;
    bool m_keyboardFocus = false;
};

namespace {

// The tap area as assistive technologies see it: a check box "Smart", checked while Smart is
// selected, with a press action while enabled.
class SwitchAccessible final : public QAccessibleWidget {
public:
    SwitchAccessible(QWidget* widget, const SmartVpnControl* control, std::function<void()> press)
        : QAccessibleWidget(widget, QAccessible::CheckBox), m_control(control), m_press(std::move(press)) {}

    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name ? kLabel : QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = m_control->inputs().selected;
        return state;
    }
    QStringList actionNames() const override {
        return m_control->enabled() ? QStringList{pressAction()} : QStringList{};
    }
    void doAction(const QString& action) override {
        if (action == pressAction()) {
            m_press();
        }
    }

private:
    const SmartVpnControl* m_control;
    std::function<void()> m_press;
};

}  // namespace

// The switch's drawing, in a layer of its own: it repaints on every frame of the selection and
// when a new painter differs from the one it has. While the knob rests, the track and the knob are
// kept as images and a frame of the flow draws only the sheen and the waves, cut to the track
// around the knob through a kept mask.
//
// The flow moves only over the track's whole pixels, which an enabled track covers opaquely: they
// are a child of their own ("inside", masked to them and opaque), and the flow's frames repaint
// only it. The toolkit then paints that child alone rather than the home and every layer beneath
// the switch, 25 times a second.
class SmartVpnControl::PaintLayer final : public PaintedLayer<SmartVpnSwitchPainter> {
public:
    PaintLayer(SmartVpnSwitchPainter painter, const char* key, QWidget* parent);

    // The inside shows while the track is opaque, that is while the switch is enabled.
    void showInside() { m_inside->setVisible(painter().inputs().enabled && !m_inside->mask().isEmpty()); }

    // A new picture of the whole switch. The toolkit repaints an opaque child with its parent only
    // where the child itself is dirty, so both are.
    void repaintAll() {
        update();
        m_inside->update();
    }

    void setSwitchPainter(SmartVpnSwitchPainter painter) {
        if (painter.shouldRepaint(this->painter())) {
            m_inside->update();
        }
        setPainter(std::move(painter));
        showInside();
    }

    // A frame of the flow: it changes nothing outside the inside.
    void repaintFlow() {
        if (m_inside->isVisible()) {
            m_inside->update();
        } else {
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter canvas(this);
        draw(canvas, event->region());
    }

    void resizeEvent(QResizeEvent* event) override {
        PaintedLayer::resizeEvent(event);
        const QRegion region = SmartVpnSwitchPainter::trackInside(QSizeF(size()));
        const QRect box = region.boundingRect();
        m_inside->setGeometry(box);
        m_inside->setMask(region.translated(-box.topLeft()));
        showInside();
    }

private:
    class Inside;

    // Draws the parts of `region` (the layer's coordinates) onto `canvas`, whose origin is the
    // layer's top left.
    void draw(QPainter& canvas, const QRegion& region) {
        const SmartVpnSwitchPainter::Inputs& inputs = painter().inputs();
        if (inputs.selection == nullptr || inputs.selection->isAnimating()) {
            // While the knob slides every frame differs.
            painter().paint(canvas, QSizeF(size()));
            return;
        }
        const QSizeF box(size());
        const double selection = inputs.selection->value();
        const double flow = inputs.flow != nullptr ? inputs.flow->value() : 0.0;
        const bool enabled = inputs.enabled;
        const bool focused = inputs.focused;
        m_track.paint(canvas, region, size(), {selection, enabled}, [&](QPainter& track) {
            SmartVpnSwitchPainter::paintTrack(track, box, selection, enabled);
        });
        if (selection > 0) {
            paintFlow(canvas, box, selection, flow, enabled);
        }
        m_knob.paint(canvas, region, size(), {selection, enabled, focused}, [&](QPainter& knob) {
            SmartVpnSwitchPainter::paintKnob(knob, box, selection, enabled, focused);
        });
    }

    void paintFlow(QPainter& canvas, QSizeF box, double selection, double flow, bool enabled) {
        const double ratio = canvas.device()->devicePixelRatioF();
        const QImage& area = m_flowArea.image(canvas, size(), selection, [&](QPainter& mask) {
            mask.setRenderHint(QPainter::Antialiasing);
            mask.fillPath(SmartVpnSwitchPainter::flowArea(box, selection), Qt::white);
        });
        if (m_flow.size() != area.size() || m_flow.devicePixelRatio() != ratio) {
            m_flow = QImage(area.size(), QImage::Format_ARGB32_Premultiplied);
            m_flow.setDevicePixelRatio(ratio);
        }
        m_flow.fill(Qt::transparent);
        {
            QPainter frame(&m_flow);
            SmartVpnSwitchPainter::paintFlow(frame, box, selection, flow, enabled);
            frame.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            frame.drawImage(QPointF(0, 0), area);
        }
        canvas.drawImage(QPointF(0, 0), m_flow);
    }

    QWidget* m_inside;
    PaintCache<std::tuple<double, bool>> m_track;
    PaintCache<std::tuple<double, bool, bool>> m_knob;
    PaintCache<double> m_flowArea;
    QImage m_flow;
};

// The track's whole pixels: opaque, it draws the layer's picture there.
class SmartVpnControl::PaintLayer::Inside final : public QWidget {
public:
    explicit Inside(PaintLayer* layer) : QWidget(layer), m_layer(layer) {
        setObjectName(QString::fromLatin1(kInsideKey));
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hideFromAccessibility(this);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter canvas(this);
        canvas.translate(-pos());
        m_layer->draw(canvas, event->region().translated(pos()));
    }

private:
    PaintLayer* m_layer;
};

SmartVpnControl::PaintLayer::PaintLayer(SmartVpnSwitchPainter painter, const char* key, QWidget* parent)
    : PaintedLayer(std::move(painter), key, parent), m_inside(new Inside(this)) {}

// The caption "Smart", centred in its box, in the colour the tone motion gives.
class SmartVpnControl::Caption final : public QWidget {
public:
    Caption(SmartVpnControl* control) : QWidget(control), m_control(control) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hideFromAccessibility(this);
    }

    QSizeF naturalSize(double textScale) const {
        const QFontMetricsF metrics(captionStyle(textScale).font());
        return {metrics.horizontalAdvance(kLabel), metrics.height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(captionStyle(m_control->m_environment->textScale()).font());
        painter.setPen(m_control->captionColor());
        painter.drawText(rect(), Qt::AlignHCenter | Qt::AlignTop, kLabel);
    }

private:
    SmartVpnControl* m_control;
};

SmartVpnControl::SmartVpnControl(std::shared_ptr<ViewEnvironment> environment, QuilHaptics haptics,
                                 SmartVpnControlInputs inputs, QWidget* parent)
    : QWidget(parent),
      m_environment(std::move(environment)),
      m_haptics(std::move(haptics)),
      m_inputs(std::move(inputs)),
      m_gate(new MotionGate(m_environment, this, MotionGate::Follow::lifecycle | MotionGate::Follow::visibility)),
      m_selection(new Motion(m_environment->motionDriver(), kSelectionDuration, m_inputs.selected ? 1.0 : 0.0, this)),
      m_flow(new Motion(m_environment->motionDriver(), kFlowPeriod, 0.0, this)),
      m_captionTone(new Motion(m_environment->motionDriver(), kCaptionDuration, m_inputs.selected ? 1.0 : 0.0, this)),
      m_area(new SwitchArea(this)),
      m_layer(nullptr),
      m_caption(new Caption(this)) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
            auto* area = dynamic_cast<SwitchArea*>(object);
            if (!area) {
                return nullptr;
            }
            return new SwitchAccessible(area, area->control(), [area = QPointer<SwitchArea>(area)] {
                if (area) {
                    area->activate();
                }
            });
        });
        return true;
    }();
    static_cast<void>(factoryInstalled);

    m_layer = new PaintLayer(SmartVpnSwitchPainter({.selection = m_selection, .flow = m_flow}), kPaintKey, m_area);
    connect(m_selection, &Motion::changed, m_layer, [this] { m_layer->repaintAll(); });
    m_flow->setCycleFrameInterval(kFlowFrameInterval);
    connect(m_flow, &Motion::changed, m_layer, [this] { m_layer->repaintFlow(); });
    m_area->setInteractive(enabled());
    refresh();
    {
        const QSignalBlocker quiet(m_gate);
        m_gate->setAnimate(m_inputs.animate);
    }
    connect(m_gate, &MotionGate::changed, this, [this] { syncMotion(false); });
    connect(m_captionTone, &Motion::changed, m_caption, qOverload<>(&QWidget::update));
    connect(m_environment.get(), &ViewEnvironment::settingsChanged, this, [this] {
        updateGeometry();
        m_caption->update();
    });
    syncMotion(false);
}

SmartVpnControl::~SmartVpnControl() = default;

bool SmartVpnControl::motionAllowed() const {
    return m_gate->allowed();
}

void SmartVpnControl::setInputs(SmartVpnControlInputs inputs) {
    const bool selectionChanged = inputs.selected != m_inputs.selected;
    const bool wasEnabled = enabled();
    m_inputs = std::move(inputs);
    if (enabled() != wasEnabled) {
        m_area->setInteractive(enabled());
    }
    {
        const QSignalBlocker quiet(m_gate);
        m_gate->setAnimate(m_inputs.animate);
    }
    syncMotion(selectionChanged);
    refresh();
    if (selectionChanged) {
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent event(m_area, changed);
        QAccessible::updateAccessibility(&event);
    }
}

void SmartVpnControl::syncMotion(bool selectionChanged) {
    const double target = m_inputs.selected ? 1.0 : 0.0;
    if (!m_gate->allowed()) {
        m_selection->setValue(target);
        m_captionTone->setValue(target);
        m_flow->stop();
        return;
    }
    if (selectionChanged) {
        m_selection->animateTo(target, curves::easeInOutCubic());
        m_captionTone->animateTo(target, curves::easeInOut(), kCaptionDuration);
    }
    if (m_inputs.selected && enabled()) {
        m_flow->repeat();
    } else {
        m_flow->stop();
    }
}

void SmartVpnControl::toggle() {
    if (!enabled()) {
        return;
    }
    // The platform's failure stays in the dropped task.
    static_cast<void>(m_haptics.selectionClick());
    // The home may rebuild (or drop) the switch inside the call.
    const auto onChanged = m_inputs.onChanged;
    onChanged(!m_inputs.selected);
}

void SmartVpnControl::setFocused(bool focused) {
    if (focused == m_focused) {
        return;
    }
    m_focused = focused;
    refresh();
}

QColor SmartVpnControl::captionColor() const {
    return blendColors(QColor::fromRgba(colors::kText), QColor::fromRgba(kCaptionOn), m_captionTone->value());
}

void SmartVpnControl::refresh() {
    m_layer->setSwitchPainter(
        SmartVpnSwitchPainter({.selection = m_selection, .flow = m_flow, .enabled = enabled(), .focused = m_focused}));
}

QSize SmartVpnControl::sizeHint() const {
    const QSizeF caption = m_caption->naturalSize(m_environment->textScale());
    return {std::max(kSwitchSize.width(), static_cast<int>(std::ceil(caption.width()))),
            kSwitchSize.height() + kCaptionGap + static_cast<int>(std::ceil(caption.height()))};
}

void SmartVpnControl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_area->setGeometry((width() - kSwitchSize.width()) / 2, 0, kSwitchSize.width(), kSwitchSize.height());
    m_layer->setGeometry(m_area->rect());
    const int top = kSwitchSize.height() + kCaptionGap;
    m_caption->setGeometry(0, top, width(), std::max(0, height() - top));
}

}  // namespace quil
