/*
 * Plays a one-time success animation and reports its completed end through a callback. The first
 * show event starts a Motion; each change it signals goes to onFrame(), which gives the child
 * layer a new painter and repaints the texts. Drawing and texts both read progress(), so they stay
 * in step. One geometry function serves both resizing and painting.
 */
#include "app/quil/ui/access/activation_success.h"

#include "app/core/motion/curves.h"
#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"
#include "app/core/view/view_environment.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace quil {

namespace {

const QString kTitle = QStringLiteral("Готово");
const QString kSubtitle = QStringLiteral("Доступ подключён");
const QString kLabel = QStringLiteral("Готово. Доступ подключён.");

constexpr double kFadeShare = 0.35;
constexpr int kMargin = 24;
constexpr int kMaxDrawing = 340;
constexpr int kMinDrawing = 120;
constexpr int kTitleGap = 12;
constexpr int kSubtitleGap = 6;

TextStyle titleStyle() {
    return quilTheme().headlineLarge;
}

TextStyle subtitleStyle() {
    TextStyle style = quilTheme().titleMedium;
    style.weight = 500;
    style.color = quilTheme().colors.onSurfaceVariant;
    return style;
}

}  // namespace

ActivationSuccess::ActivationSuccess(std::shared_ptr<ViewEnvironment> environment, std::function<void()> onComplete,
                                     QWidget* parent)
    : QWidget(parent),
      m_environment(std::move(environment)),
      m_onComplete(std::move(onComplete)),
      m_animation(new Motion(m_environment->motionDriver(), kDuration, 0.0, this)),
      m_drawing(new PaintedLayer<SuccessPainter>(SuccessPainter(0.0), kDrawingKey, this)) {
    setObjectName(QString::fromLatin1(kKey));
    setAccessibleName(kLabel);
    setFocusPolicy(Qt::NoFocus);
    connect(m_animation, &Motion::changed, this, &ActivationSuccess::onFrame);
    connect(m_animation, &Motion::runEnded, this, [this](bool completed) {
        if (completed && m_onComplete) {
            m_onComplete();
        }
    });
}

ActivationSuccess::~ActivationSuccess() {
    // The Motion outlives this body as a child; an end it reports now is an interruption.
    disconnect(m_animation, nullptr, this, nullptr);
}

// A reduced-motion run still uses the motion for its timing, but the moving value is ignored so
// that the picture stays still.
double ActivationSuccess::progress() const {
    return m_reducedMotion ? kStillProgress : m_animation->value();
}

// At progress 0.175 the curve is read at 0.5; from 0.35 on, the clamp holds it at 1. The still
// frame at 0.5 therefore has opaque texts.
double ActivationSuccess::textOpacityAt(double progress) {
    return curves::easeOut().valueForProgress(std::clamp(progress / kFadeShare, 0.0, 1.0));
}

void ActivationSuccess::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Hiding and showing the screen again must not restart the run or announce it twice.
    if (!m_started) {
        start();
    }
}

void ActivationSuccess::start() {
    m_started = true;
    // The setting is read once, before the duration and the first frame that depend on it; a later
    // change leaves this run as it is.
    m_reducedMotion = m_environment->animationsDisabled();
    m_animation->setDuration(m_reducedMotion ? kReducedDuration : kDuration);
    onFrame();
    announce(this);
    m_animation->forward(0.0);
}

void ActivationSuccess::onFrame() {
    m_drawing->setPainter(SuccessPainter(progress()));
    update();
}

// With a 400 × 800 widget and font heights of 40 and 20, texts is 12 + 40 + 6 + 20 = 78 and room
// is min(352, 674) = 352, clamped to 340. The top is (800 − 340 − 78) / 2 = 191, so the title
// starts at 191 + 340 + 12 = 543.
ActivationSuccess::Layout ActivationSuccess::layoutFor(QSize size) const {
    const double titleHeight = QFontMetricsF(titleStyle().font()).height();
    const double subtitleHeight = QFontMetricsF(subtitleStyle().font()).height();
    const double texts = kTitleGap + titleHeight + kSubtitleGap + subtitleHeight;
    const int room = std::min(size.width() - 2 * kMargin, qRound(size.height() - 2 * kMargin - texts));
    const int side = std::clamp(room, kMinDrawing, kMaxDrawing);
    const double top = std::max<double>(kMargin, (size.height() - side - texts) / 2.0);
    Layout layout;
    layout.drawing = QRect((size.width() - side) / 2, qRound(top), side, side);
    // QRect::bottom() is the last row inside the rectangle, one less than top plus height, hence
    // the + 1; QRectF::bottom() below needs none.
    layout.title = QRectF(0.0, layout.drawing.bottom() + 1 + kTitleGap, size.width(), titleHeight);
    layout.subtitle = QRectF(0.0, layout.title.bottom() + kSubtitleGap, size.width(), subtitleHeight);
    return layout;
}

QRect ActivationSuccess::drawingRect() const {
    return layoutFor(size()).drawing;
}

void ActivationSuccess::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_drawing->setGeometry(drawingRect());
}

void ActivationSuccess::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), quilTheme().pageBackground);
    const Layout layout = layoutFor(size());
    // Set after the background fill, so that only the texts fade.
    painter.setOpacity(textOpacity());
    for (const auto& [text, style, box] :
         {std::tuple{kTitle, titleStyle(), layout.title}, std::tuple{kSubtitle, subtitleStyle(), layout.subtitle}}) {
        painter.setFont(style.font());
        painter.setPen(style.color);
        painter.drawText(box, Qt::AlignCenter, text);
    }
}

}  // namespace quil
