#pragma once

#include <QFlags>
#include <QObject>
#include <QPointer>

#include <memory>

class QWidget;

namespace quil {

class ViewEnvironment;

// Whether an instrument may move now. It always follows the instrument's `animate` input (the
// home's idle foreground) and the platform's animation setting; with `Follow::lifecycle` the app
// must also be resumed, and with `Follow::visibility` the instrument must be shown (a page pushed
// over the home hides it, and with it animations of that part of the view tree). `changed` fires
// on every change of a followed input, so the instrument re-runs its own motion rule: one-shot
// effects jump to their end or reset, cycling ones freeze where they stand and resume later.
// Owned by the instrument's widget.
class MotionGate final : public QObject {
    Q_OBJECT
public:
    enum class Follow { lifecycle = 0x1, visibility = 0x2 };
    Q_DECLARE_FLAGS(Follows, Follow)

    MotionGate(std::shared_ptr<ViewEnvironment> environment, QWidget* widget, Follows follows);

    bool animate() const { return m_animate; }
    void setAnimate(bool animate);
    bool allowed() const;

Q_SIGNALS:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<ViewEnvironment> m_environment;
    QPointer<QWidget> m_widget;
    Follows m_follows;
    bool m_animate = true;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(MotionGate::Follows)

}  // namespace quil
