#pragma once

#include "app/core/time/clock.h"
#include "app/core/view/painted_layer.h"
#include "app/quil/ui/access/success_painter.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace quil {

class Motion;
class ViewEnvironment;

// The screen the access gate shows once after an activation: fireworks over "Готово" and
// "Доступ подключён", then the completion callback hands over to the home. The animation starts
// when the screen is first shown and runs once (2400 ms; 700 ms on a still frame at progress 0.5
// when the platform asks for reduced motion, read at that moment). The callback runs only when
// the animation completes while the screen still exists; destroying it earlier calls nothing.
//
// Assistive technologies see one element labelled "Готово. Доступ подключён.", announced when
// the screen is shown; the texts and the drawing are not read separately.
class ActivationSuccess final : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kDuration{2400};
    static constexpr Duration kReducedDuration{700};
    static constexpr double kStillProgress = 0.5;
    static constexpr auto kKey = "activation-success";
    static constexpr auto kDrawingKey = "activation-success-fireworks";

    ActivationSuccess(std::shared_ptr<ViewEnvironment> environment, std::function<void()> onComplete,
                      QWidget* parent = nullptr);
    ~ActivationSuccess() override;

    bool started() const { return m_started; }
    bool reducedMotion() const { return m_reducedMotion; }
    // What the drawing and the texts show now.
    double progress() const;
    double textOpacity() const { return textOpacityAt(progress()); }
    // The texts' opacity at `progress`: the ease-out of progress / 0.35, at most 1.
    static double textOpacityAt(double progress);
    const Motion& motion() const { return *m_animation; }
    // The square the fireworks are drawn in, in this widget's coordinates.
    QRect drawingRect() const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Layout {
        QRect drawing;
        QRectF title;
        QRectF subtitle;
    };
    Layout layoutFor(QSize size) const;
    void start();
    void onFrame();

    std::shared_ptr<ViewEnvironment> m_environment;
    std::function<void()> m_onComplete;
    Motion* m_animation;
    PaintedLayer<SuccessPainter>* m_drawing;
    bool m_started = false;
    bool m_reducedMotion = false;
};

}  // namespace quil
