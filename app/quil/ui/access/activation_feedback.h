#pragma once

#include "app/core/time/clock.h"

#include <QWidget>

#include <memory>

namespace quil {

class Motion;
class ShiftLayout;
class ViewEnvironment;

// Marks a failure on the access page by shaking its content sideways: every change of the trigger
// (the gate's failure count) runs a 480 ms shake of three swings that die away, with no vertical
// movement. Nothing moves while the platform asks for reduced motion; turning that on ends a
// shake at once. The content is laid out over the whole box and only shifted while it shakes.
class ActivationFeedback final : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kShakeDuration{480};
    static constexpr double kAmplitude = 9.0;

    // Takes `child`; `trigger` is the count it starts from (no shake for it).
    ActivationFeedback(std::shared_ptr<ViewEnvironment> environment, int trigger, QWidget* child,
                       QWidget* parent = nullptr);
    ~ActivationFeedback() override;

    int trigger() const { return m_trigger; }
    void setTrigger(int trigger);
    QWidget* child() const { return m_child; }

    // The sideways shift now, in logical pixels (positive to the right).
    double offset() const;
    // The shift at `value` (0..1) of a shake: sin(6πv) × 9 × (1 − v).
    static double offsetAt(double value);
    const Motion& motion() const { return *m_motion; }

private:
    void place();

    std::shared_ptr<ViewEnvironment> m_environment;
    int m_trigger;
    QWidget* m_child;
    Motion* m_motion;
    ShiftLayout* m_layout;
};

}  // namespace quil
