/*
 * Builds the invitation card and keeps it in step with the access model. Data flows one way:
 * refresh() asks the model for the invitation, the model notifies, and rebuild() reads the model
 * again to choose between QR code and spinner and to set the button and the message. The first
 * show event calls start(), which connects the lifecycle signal, refreshes at once and starts the
 * poll, so a card that was never shown asks for nothing. The QR widget caches its drawn image, so
 * repeated notifications with an unchanged link cost no new drawing.
 */
#include "app/quil/ui/access/access_invitation_card.h"

#include "app/core/view/view_environment.h"
#include "app/core/motion/motion_driver.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/ui/access/qr_code_image.h"
#include "app/core/view/progress_spinner.h"
#include "app/quil/ui/share_sheet.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace quil {

namespace {

constexpr int kPadding = 20;
constexpr double kCardRadius = 20.0;
constexpr int kIconSize = 18;

// The share icon: three joined nodes, drawn for screens of pixel ratio 1 and 2.
QIcon shareIcon(const QColor& color) {
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(qRound(kIconSize * ratio), qRound(kIconSize * ratio));
        // Set before the painter opens, so the painter works in logical units: at ratio 2 the
        // pixmap is 36 by 36 pixels, yet the coordinates below still span 0 to 18.
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF top(13.5, 4.0), middle(4.5, 9.0), bottom(13.5, 14.0);
        QPen line(color, 1.6);
        line.setCapStyle(Qt::RoundCap);
        painter.setPen(line);
        painter.drawLine(middle, top);
        painter.drawLine(middle, bottom);
        // The nodes come after the lines and cover their ends. With radius 2.6 the outermost ones
        // reach from 1.4 to 16.6 vertically, inside the 18 unit square.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        for (const QPointF& node : {top, middle, bottom}) {
            painter.drawEllipse(node, 2.6, 2.6);
        }
        // Painting ends before the pixmap is handed to the icon, since a pixmap must not be copied
        // while a painter is active on it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

// The invitation link as a QR code, redrawn for the screen's pixel ratio when the link or the
// ratio changes.
class InvitationQrCode final : public QWidget {
public:
    explicit InvitationQrCode(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("access-invitation-qr"));
        setFixedSize(AccessInvitationCard::kCodeSide, AccessInvitationCard::kCodeSide);
        setAccessibleName(AccessInvitationCard::kCodeLabel);
    }

    void setLink(const QString& link) {
        // rebuild() passes the link on every notification that finds it shareable. An equal link
        // keeps the cached image; a new one clears it, which makes the next paintEvent() draw the
        // code again.
        if (link != m_link) {
            m_link = link;
            m_image = {};
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const double ratio = devicePixelRatioF();
        // The image's own pixel ratio is part of the cache check, so moving the window from a
        // screen of ratio 1 to one of ratio 2 draws the code anew even though the link is the
        // same.
        if (m_image.isNull() || m_image.devicePixelRatio() != ratio) {
            m_image = qrCodeImage(m_link, {.side = AccessInvitationCard::kCodeSide}, ratio);
        }
        QPainter painter(this);
        painter.drawImage(QPointF(0, 0), m_image);
    }

private:
    QString m_link;
    QImage m_image;
};

const QString AccessInvitationCard::kTitle = QStringLiteral("Пригласить в Quilmar");
const QString AccessInvitationCard::kShareLabel = QStringLiteral("Поделиться ссылкой");
const QString AccessInvitationCard::kCodeLabel = QStringLiteral("QR-код одноразового приглашения");

AccessInvitationCard::AccessInvitationCard(std::shared_ptr<PersonalAccess> access,
                                           std::shared_ptr<ViewEnvironment> environment,
                                           std::shared_ptr<ShareSheet> shareSheet, QWidget* parent)
    : QWidget(parent),
      m_access(std::move(access)),
      m_environment(std::move(environment)),
      m_shareSheet(std::move(shareSheet)) {
    setObjectName(QStringLiteral("access-invitation-card"));
    const QuilTheme theme = quilTheme();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(16);

    auto* title = new QLabel(kTitle, this);
    title->setObjectName(QStringLiteral("access-invitation-title"));
    title->setFont(theme.titleMedium.font());
    title->setWordWrap(true);
    column->addWidget(title);

    // Code and spinner share a slot of fixed size, so swapping one for the other does not move the
    // button and the message below.
    auto* slot = new QWidget(this);
    slot->setFixedSize(kCodeSide, kCodeSide);
    auto* slotLayout = new QVBoxLayout(slot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    m_code = new InvitationQrCode(slot);
    slotLayout->addWidget(m_code);
    m_spinner = new ProgressSpinner(m_environment, theme.progressIndicator, 36, slot);
    m_spinner->setObjectName(QStringLiteral("access-invitation-progress"));
    slotLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    column->addWidget(slot, 0, Qt::AlignHCenter);

    m_shareButton = new QPushButton(shareIcon(theme.filledButton.foreground), kShareLabel, this);
    m_shareButton->setObjectName(QStringLiteral("access-invitation-share"));
    m_shareButton->setIconSize(QSize(kIconSize, kIconSize));
    m_shareButton->setCursor(Qt::PointingHandCursor);
    connect(m_shareButton, &QPushButton::clicked, this, &AccessInvitationCard::share);
    column->addWidget(m_shareButton);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("access-invitation-message"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setFont(theme.bodySmall.font());
    QPalette muted = m_message->palette();
    muted.setColor(QPalette::WindowText, theme.bodySmall.color);
    m_message->setPalette(muted);
    column->addWidget(m_message);

    m_accessChanges = m_access->addListener([this] { rebuild(); });
    // The first state is applied by hand. Without this call code and spinner would both be visible
    // until the model's first notification.
    rebuild();
}

AccessInvitationCard::~AccessInvitationCard() = default;

void AccessInvitationCard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show event comes again whenever the card is hidden and shown; the flag keeps a second
    // lifecycle connection and a second poll from being made.
    if (!m_started) {
        start();
    }
}

void AccessInvitationCard::start() {
    m_started = true;
    connect(m_environment.get(), &ViewEnvironment::lifecycleChanged, this, [this](AppLifecycleState state) {
        m_foreground = state == AppLifecycleState::resumed;
        if (m_foreground) {
            refresh();
        }
    });
    refresh();
    m_poll = m_environment->motionDriver()->scheduler().periodic(kPollInterval, [this] { tick(); });
}

void AccessInvitationCard::tick() {
    // A tick that fails a check is dropped, not postponed: if the model is busy at 3 s, the next
    // try is at 6 s. The refresh on return to the foreground goes past these checks.
    if (m_foreground && !m_access->busy() && RootNavigator::isCurrent(this)) {
        refresh();
    }
}

void AccessInvitationCard::refresh() {
    // The model queues the call and finishes it on its own; the card follows its notifications.
    static_cast<void>(m_access->refreshInvitation());
}

void AccessInvitationCard::share() {
    // invitation() is dereferenced only after canShare() holds, here and in rebuild().
    if (m_access->canShare()) {
        m_shareSheet->share(m_access->invitation()->url(), m_shareButton);
    }
}

void AccessInvitationCard::rebuild() {
    const bool canShare = m_access->canShare();
    // When sharing is not possible the code keeps its old link while hidden, so if the same link
    // becomes shareable again the cached image is still good.
    if (canShare) {
        m_code->setLink(m_access->invitation()->url());
    }
    m_code->setVisible(canShare);
    m_spinner->setVisible(!canShare);
    m_shareButton->setEnabled(canShare);
    const auto& message = m_access->message();
    m_message->setText(message.value_or(QString()));
    m_message->setVisible(message.has_value());
}

void AccessInvitationCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath surface;
    surface.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
    painter.fillPath(surface, QColor::fromRgba(colors::kSurface));
}

}  // namespace quil
