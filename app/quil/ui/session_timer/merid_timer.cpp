/*
 * Places a session timer and its badge side by side by hand, without a layout. Access and settings
 * changes go through rebuild, which sets the badge's visibility and then arranges; resizes and
 * layout requests go straight to arrange. Sizes are worked out unscaled from the text scale, and
 * one shared factor then shrinks both children, so the badge's visibility never enters the
 * geometry.
 */
#include "app/quil/ui/session_timer/merid_timer.h"

#include "app/core/view/view_environment.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/ui/session_timer/rolling_session_timer.h"
#include "app/quil/ui/theme/quil_fonts.h"

#include <QEvent>

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quil {

namespace {

const QString kBadgeText = QStringLiteral("Merid");

}  // namespace

// The badge's text, drawn at the group's scale; read out as "Merid".
class MeridTimer::Badge final : public QWidget {
public:
    explicit Badge(QWidget* parent) : QWidget(parent) {
        setObjectName(QString::fromLatin1(kBadgeKey));
        setAccessibleName(kBadgeText);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

    void setLook(const TextStyle& style, double scale) {
        m_style = style;
        m_scale = scale;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.scale(m_scale, m_scale);
        const QFont font = m_style.font();
        const QFontMetricsF metrics(font);
        const double natural = metrics.ascent() + metrics.descent();
        const double height = m_style.size * m_style.lineHeight.value_or(natural / m_style.size);
        painter.setFont(font);
        painter.setPen(m_style.color);
        // Fits the baseline to the style's line height instead of the font's own: with ascent 9,
        // descent 3 and a line height of 10, it lies at 9 * 10 / 12 = 7.5.
        painter.drawText(QPointF(0, metrics.ascent() * height / natural), kBadgeText);
    }

private:
    TextStyle m_style;
    double m_scale = 1.0;
};

MeridTimer::MeridTimer(std::shared_ptr<ViewEnvironment> environment, std::shared_ptr<PersonalAccess> access,
                       RollingSessionTimer* timer, QWidget* parent)
    : QWidget(parent),
      m_environment(std::move(environment)),
      m_access(std::move(access)),
      m_timer(timer),
      m_badge(new Badge(this)) {
    m_timer->setParent(this);
    // The badge was created in the initializer list, before the timer became a child, so the timer
    // would otherwise be stacked above it.
    m_badge->raise();
    if (m_access && !m_access->isDisposed()) {
        m_accessChanges = m_access->addListener([this]() { rebuild(); });
    }
    connect(m_environment.get(), &ViewEnvironment::settingsChanged, this, &MeridTimer::rebuild);
    rebuild();
}

MeridTimer::~MeridTimer() = default;

bool MeridTimer::showsBadge(const PersonalAccess* access) {
    // The order matters: the pointer is checked before any call, and the session before its flag
    // is read.
    return access && access->loaded() && !access->storageFailed() && !access->revoked() && access->session() &&
           access->session()->merid();
}

TextStyle MeridTimer::badgeStyle() {
    return TextStyle{.families = {QString::fromLatin1(QuilFonts::kFamily), QString::fromLatin1(QuilFonts::kEmojiFamily)},
                     .size = 10,
                     .weight = 500,
                     .letterSpacing = 0.15,
                     .color = QColor::fromRgba(0xFFD8BE88),
                     .lineHeight = 1.0};
}

bool MeridTimer::badgeShown() const {
    // Asks for the explicit hidden state, so the answer is right even while the window itself is
    // not on screen.
    return !m_badge->isHidden();
}

QSizeF MeridTimer::badgeSize() const {
    const TextStyle style = badgeStyle().scaled(m_environment->textScale());
    const QFontMetricsF metrics(style.font());
    return {metrics.horizontalAdvance(kBadgeText), style.size * style.lineHeight.value_or(1.0)};
}

double MeridTimer::reserve() const {
    return badgeSize().width() + 5.0;
}

QSizeF MeridTimer::naturalSize() const {
    const QSizeF timer = m_timer->naturalSize();
    return {timer.width() + 2.0 * reserve(), timer.height()};
}

double MeridTimer::contentScale() const {
    const QSizeF natural = naturalSize();
    if (natural.width() <= 0.0 || natural.height() <= 0.0) {
        return 1.0;
    }
    // The tighter side wins: a natural 200 x 40 in a 100 x 40 widget gives min(1, 0.5, 1) = 0.5.
    return std::min({1.0, width() / natural.width(), height() / natural.height()});
}

QSize MeridTimer::sizeHint() const {
    const QSizeF natural = naturalSize();
    // Rounds up, since a hint cut down to 152 for a natural width of 152.3 would make contentScale
    // shrink the group slightly.
    return {static_cast<int>(std::ceil(natural.width())), static_cast<int>(std::ceil(natural.height()))};
}

bool MeridTimer::event(QEvent* event) {
    // The timer asks for another size when its label grows or shrinks.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        arrange();
    }
    return QWidget::event(event);
}

void MeridTimer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

void MeridTimer::rebuild() {
    m_badge->setVisible(showsBadge(m_access.get()));
    updateGeometry();
    arrange();
}

// Centres the scaled group and places both children in it. For a natural 200 x 40 in 100 x 40 with
// a reserve of 30, the scale is 0.5 and the origin (0, 10); the timer starts at x = 15 and is 70
// wide, and the badge ends at x = 100.
void MeridTimer::arrange() {
    const QSizeF natural = naturalSize();
    const double scale = contentScale();
    const QPointF origin((width() - natural.width() * scale) / 2.0, (height() - natural.height() * scale) / 2.0);
    const double side = reserve();
    // A new scale makes the timer ask for layout again, which leads back here; the second pass
    // brings the same scale, which the timer ignores, so this settles. Its naturalSize does not
    // depend on the scale.
    m_timer->setContentScale(scale);
    const QSizeF timer = m_timer->naturalSize() * scale;
    m_timer->setGeometry(QRectF(origin + QPointF(side * scale, 0.0), timer).toAlignedRect());
    const QSizeF badge = badgeSize();
    const QPointF badgeAt = origin + QPointF((natural.width() - badge.width()) * scale, kBadgeTop * scale);
    m_badge->setGeometry(QRectF(badgeAt, badge * scale).toAlignedRect());
    m_badge->setLook(badgeStyle().scaled(m_environment->textScale()), scale);
}

}  // namespace quil
