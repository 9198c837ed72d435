/*
 * Turns a change of the trigger into a short sideways shake of one child widget. setTrigger()
 * starts a Motion at 0, its changed signal calls place(), and place() hands the rounded offset to
 * a private one-item layout, which moves the child. The shift lives in that layout and not in the
 * child's position, so a resize in mid-shake lays the child out with the same shift.
 */
#include "app/quil/ui/access/activation_feedback.h"

#include "app/core/motion/motion.h"
#include "app/core/view/view_environment.h"

#include <QLayout>

#include <cmath>
#include <numbers>

namespace quil {

// Lays its one widget over the whole box, shifted sideways by the shake's offset, so a relayout
// during a shake keeps the shift and the size hints stay the child's own.
class ShiftLayout final : public QLayout {
public:
    explicit ShiftLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~ShiftLayout() override { delete m_item; }

    void setShift(int shift) {
        if (shift != m_shift) {
            m_shift = shift;
            // geometry() is the unshifted box that QLayout stored, so applying it again replaces
            // the old shift and does not add to it.
            setGeometry(geometry());
        }
    }
    int shift() const { return m_shift; }

    void addItem(QLayoutItem* item) override {
        delete m_item;
        m_item = item;
    }
    int count() const override { return m_item ? 1 : 0; }
    QLayoutItem* itemAt(int index) const override { return index == 0 ? m_item : nullptr; }
    // The caller owns the item from here; m_item becomes null so that the destructor does not
    // delete it as well.
    QLayoutItem* takeAt(int index) override { return index == 0 ? std::exchange(m_item, nullptr) : nullptr; }

    QSize sizeHint() const override { return m_item ? m_item->sizeHint() : QSize(); }
    QSize minimumSize() const override { return m_item ? m_item->minimumSize() : QSize(); }
    QSize maximumSize() const override { return m_item ? m_item->maximumSize() : QLayout::maximumSize(); }
    Qt::Orientations expandingDirections() const override {
        return m_item ? m_item->expandingDirections() : Qt::Orientations();
    }
    bool hasHeightForWidth() const override { return m_item && m_item->hasHeightForWidth(); }
    int heightForWidth(int width) const override { return m_item ? m_item->heightForWidth(width) : -1; }

    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        // Straight to the widget: its layout item keeps a widget within the rect it is given.
        if (QWidget* widget = m_item ? m_item->widget() : nullptr) {
            widget->setGeometry(rect.translated(m_shift, 0));
        }
    }

private:
    QLayoutItem* m_item = nullptr;
    int m_shift = 0;
};

// The motion is created at 1.0, the end of a shake, so the offset is zero until the trigger first
// changes.
ActivationFeedback::ActivationFeedback(std::shared_ptr<ViewEnvironment> environment, int trigger, QWidget* child,
                                       QWidget* parent)
    : QWidget(parent),
      m_environment(std::move(environment)),
      m_trigger(trigger),
      m_child(child),
      m_motion(new Motion(m_environment->motionDriver(), kShakeDuration, 1.0, this)),
      m_layout(new ShiftLayout(this)) {
    m_layout->addWidget(m_child);
    connect(m_motion, &Motion::changed, this, &ActivationFeedback::place);
    connect(m_environment.get(), &ViewEnvironment::settingsChanged, this, [this] {
        if (m_environment->animationsDisabled()) {
            m_motion->setValue(1.0);
        }
    });
}

ActivationFeedback::~ActivationFeedback() = default;

void ActivationFeedback::setTrigger(int trigger) {
    if (trigger == m_trigger) {
        return;
    }
    // The new count is kept even with animations off, so turning them on later does not replay a
    // missed shake.
    m_trigger = trigger;
    if (!m_environment->animationsDisabled()) {
        m_motion->forward(0.0);
    }
}

// At 1/12 the sine is 1, giving 9 × 11/12 = 8.25, which place() rounds to 8 pixels right; at 1/4
// it is −1, giving −6.75 and so 7 pixels left.
double ActivationFeedback::offsetAt(double value) {
    return std::sin(6.0 * std::numbers::pi * value) * kAmplitude * (1.0 - value);
}

double ActivationFeedback::offset() const {
    return offsetAt(m_motion->value());
}

void ActivationFeedback::place() {
    m_layout->setShift(qRound(offset()));
}

}  // namespace quil
