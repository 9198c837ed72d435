#pragma once

#include <QColor>
#include <QWidget>

#include <memory>

namespace quil {

class Motion;
class MotionGate;
class ViewEnvironment;

// The small circular progress indicator of the product's pages: an arc turning once a second on
// the environment's clock. It turns only while shown, the app resumed and animations allowed; it
// then stands still as a fixed arc.
class ProgressSpinner final : public QWidget {
    Q_OBJECT
public:
    ProgressSpinner(std::shared_ptr<ViewEnvironment> environment, QColor color, int diameter = 28,
                    QWidget* parent = nullptr);
    ~ProgressSpinner() override;

    bool turning() const;
    QSize sizeHint() const override { return {m_diameter, m_diameter}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void syncMotion();

    std::shared_ptr<ViewEnvironment> m_environment;
    QColor m_color;
    int m_diameter;
    MotionGate* m_gate;
    Motion* m_turn;
};

}  // namespace quil
