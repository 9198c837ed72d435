#include "app/core/view/progress_spinner.h"

#include "app/core/motion/motion.h"
#include "app/core/view/motion_gate.h"
#include "app/core/view/view_environment.h"

#include <QPainter>

namespace quil {
namespace {

constexpr Duration kTurnPeriod{1000};
constexpr double kStroke = 3.0;
// Three quarters of the circle, so the turn reads at a glance.
constexpr int kArcDegrees = 270;

}  // namespace

ProgressSpinner::ProgressSpinner(std::shared_ptr<ViewEnvironment> environment, QColor color, int diameter,
                                 QWidget* parent)
    : QWidget(parent),
      m_environment(std::move(environment)),
      m_color(color),
      m_diameter(diameter),
      m_gate(new MotionGate(m_environment, this, MotionGate::Follow::lifecycle | MotionGate::Follow::visibility)),
      m_turn(new Motion(m_environment->motionDriver(), kTurnPeriod, 0.0, this)) {
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(m_turn, &Motion::changed, this, qOverload<>(&QWidget::update));
    connect(m_gate, &MotionGate::changed, this, &ProgressSpinner::syncMotion);
    syncMotion();
}

ProgressSpinner::~ProgressSpinner() {
    // ~QWidget still hides the widget, and the gate would call back into what is no longer a spinner.
    disconnect(m_gate, nullptr, this, nullptr);
}

bool ProgressSpinner::turning() const {
    return m_turn->isCycling();
}

void ProgressSpinner::syncMotion() {
    if (m_gate->allowed()) {
        m_turn->repeat();
    } else {
        m_turn->stop();
    }
}

void ProgressSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color, kStroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const double inset = kStroke / 2 + 1;
    const QRectF circle = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Qt's angles are in sixteenths of a degree, counter-clockwise; the arc turns clockwise.
    const int start = 90 * 16 - static_cast<int>(m_turn->value() * 360 * 16);
    painter.drawArc(circle, start, -kArcDegrees * 16);
}

}  // namespace quil
