/*
 * Draws a picture as one large button that keeps the picture's proportions at whatever width the
 * layout gives it. The operation set through setOnTap also decides whether the button is enabled,
 * and mouse, Space and Enter all reach it through the clicked signal.
 */
#include "app/features/root/mac_settings_guide.h"

#include "app/quil/ui/theme/quil_colors.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace quil {

MacSettingsGuide::MacSettingsGuide(std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), m_picture(QString::fromLatin1(kPicture)) {
    setObjectName(QString::fromLatin1(kKey));
    setAccessibleName(kLabel);
    setAccessibleDescription(kPictureDescription);
    setToolTip(kLabel);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Reads m_onTap at the time of the click, so setOnTap can replace the operation without
    // connecting again.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_onTap) {
            m_onTap();
        }
    });
    setOnTap(std::move(onTap));
}

void MacSettingsGuide::setOnTap(std::function<void()> onTap) {
    m_onTap = std::move(onTap);
    setEnabled(static_cast<bool>(m_onTap));
    setCursor(m_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

int MacSettingsGuide::heightForWidth(int width) const {
    // Multiplies first, since 573 / 1124 alone is 0 in whole numbers. A width of 160 gives 91680 /
    // 1124, cut to 81.
    return width * kAspectHeight / kAspectWidth;
}

QSize MacSettingsGuide::sizeHint() const {
    return {kAspectWidth / 2, heightForWidth(kAspectWidth / 2)};
}

QSize MacSettingsGuide::minimumSizeHint() const {
    return {160, heightForWidth(160)};
}

void MacSettingsGuide::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(card, Qt::white);
    // Keeps the picture's square corners inside the rounded card.
    painter.setClipPath(card);
    if (hasPicture()) {
        painter.drawPixmap(QRectF(rect()), m_picture, m_picture.rect());
    }
    // The tap's ripple: the card darkens while pressed, a little under the pointer.
    if (isDown()) {
        painter.fillPath(card, QColor(0, 0, 0, 28));
    } else if (underMouse() && isEnabled()) {
        painter.fillPath(card, QColor(0, 0, 0, 10));
    }
    painter.setClipping(false);
    if (hasFocus()) {
        painter.setPen(QPen(QColor::fromRgba(colors::kAccent), 2.0));
        // The 2-pixel pen is centred on its path, so an inset of 1 keeps the whole ring inside the
        // widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kCornerRadius, kCornerRadius);
    }
}

// The base class already handles Space; click() does nothing while the button is disabled.
void MacSettingsGuide::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

}  // namespace quil
