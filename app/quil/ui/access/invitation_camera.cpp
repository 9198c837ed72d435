/*
 * Switches between a prompt, a camera preview with a spinner and a failure panel, and passes
 * decoded codes to two callbacks. switchOn() makes a scanner and a preview for it; the scanner's
 * signals then drive refresh(), which picks the visible layer, and detect(), which judges the
 * codes. switchOff() takes both down again. Show and hide events start and stop the scanner
 * without discarding it, so a hidden view comes back with its camera still switched on.
 */
#include "app/quil/ui/access/invitation_camera.h"

#include "app/core/camera/camera_preview.h"
#include "app/core/error/app_error.h"
#include "app/core/view/progress_spinner.h"
#include "app/quil/domain/access_rules.h"
#include "app/quil/ui/access/viewfinder_painter.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace quil {
namespace {

constexpr int kIconSize = 48;

// Drawn over everything and never touched: the brackets only.
class Viewfinder final : public QWidget {
public:
    // The widget covers the whole view, so without this attribute it would take the clicks meant
    // for the buttons below it.
    explicit Viewfinder(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        ViewfinderPainter::paint(painter, size());
    }
};

QLabel* iconLabel(const QString& resource, QWidget* parent) {
    auto* label = new QLabel(parent);
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(kIconSize, kIconSize) * ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QSvgRenderer(resource).render(&painter);
    painter.end();
    // Set only after rendering: the SVG was drawn over the full 96 pixels, and the ratio now makes
    // them show as 48 and stay sharp on dense screens.
    pixmap.setDevicePixelRatio(ratio);
    label->setPixmap(pixmap);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QPushButton* textButton(const QString& text, const char* key, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(key));
    setButtonVariant(button, ButtonVariant::text);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}


}  // namespace

InvitationCamera::InvitationCamera(std::shared_ptr<ViewEnvironment> environment, BarcodeScannerFactory scanners,
                                   OnInvitation onInvitation, OnInvalid onInvalid, QWidget* parent)
    : QWidget(parent),
      m_environment(std::move(environment)),
      m_scanners(std::move(scanners)),
      m_onInvitation(std::move(onInvitation)),
      m_onInvalid(std::move(onInvalid)),
      m_prompt(new QWidget(this)),
      m_spinner(new ProgressSpinner(m_environment, QColor::fromRgba(colors::kAccent), 28, this)),
      m_failure(new QWidget(this)),
      m_failureText(new QLabel(m_failure)),
      m_viewfinder(new Viewfinder(this)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    const QuilTheme theme = quilTheme();

    auto* prompt = new QVBoxLayout(m_prompt);
    prompt->setAlignment(Qt::AlignCenter);
    prompt->setSpacing(12);
    prompt->addWidget(iconLabel(QStringLiteral(":/quil/ui/access/icons/qr_scanner.svg"), m_prompt));
    auto* enable = textButton(kEnableText, kEnableKey, m_prompt);
    prompt->addWidget(enable, 0, Qt::AlignHCenter);
    connect(enable, &QPushButton::clicked, this, &InvitationCamera::switchOn);

    m_spinner->setObjectName(QString::fromLatin1(kSpinnerKey));

    // Stretches rather than a centring alignment: the wrapped text must get the column's width to
    // find its height.
    auto* failure = new QVBoxLayout(m_failure);
    failure->setContentsMargins(32, 24, 32, 24);
    failure->setSpacing(12);
    failure->addStretch();
    failure->addWidget(iconLabel(QStringLiteral(":/quil/ui/access/icons/camera_off.svg"), m_failure));
    m_failureText->setObjectName(QString::fromLatin1(kFailureKey));
    m_failureText->setTextFormat(Qt::PlainText);
    m_failureText->setWordWrap(true);
    m_failureText->setAlignment(Qt::AlignCenter);
    m_failureText->setFont(theme.bodyMedium.font());
    QPalette muted = m_failureText->palette();
    muted.setColor(QPalette::WindowText, QColor::fromRgba(colors::kSecondaryText));
    m_failureText->setPalette(muted);
    failure->addWidget(m_failureText);
    auto* back = textButton(kBackText, kBackKey, m_failure);
    failure->addWidget(back, 0, Qt::AlignHCenter);
    failure->addStretch();
    connect(back, &QPushButton::clicked, this, &InvitationCamera::switchOff);

    refresh();
}

InvitationCamera::~InvitationCamera() {
    // The scanner's signals must not reach a half-destroyed view.
    if (m_scanner) {
        m_scanner->disconnect(this);
    }
}

void InvitationCamera::switchOn() {
    if (m_cameraOn) {
        return;
    }
    m_cameraOn = true;
    // Each switch-on may report one invalid code, so this mark is cleared here; m_handled is not,
    // so a view that has handed over an invitation hands over no second one.
    m_invalidShown = false;
    m_scanner = m_scanners();
    m_preview = new CameraPreview(m_scanner.get(), this);
    m_preview->setObjectName(QString::fromLatin1(kPreviewKey));
    m_preview->setCornerRadius(kCornerRadius);
    m_preview->setGeometry(rect());
    // A new child is placed on top; lowering it puts it under the spinner, the failure panel and
    // the brackets.
    m_preview->lower();
    m_preview->show();
    connect(m_scanner.get(), &BarcodeScanner::stateChanged, this, &InvitationCamera::refresh);
    connect(m_scanner.get(), &BarcodeScanner::captured, this, &InvitationCamera::detect);
    refresh();
    // A hidden view leaves the start to showEvent(). The signals are connected first, so a state
    // change made during start() reaches refresh().
    if (isVisible()) {
        m_scanner->start();
    }
}

void InvitationCamera::switchOff() {
    m_cameraOn = false;
    // The preview was given the scanner's raw pointer, so it goes first. The signals are cut
    // before stop() so that a state change there cannot call refresh() on a half-closed camera.
    delete m_preview;
    m_preview = nullptr;
    if (m_scanner) {
        m_scanner->disconnect(this);
        m_scanner->stop();
        m_scanner.reset();
    }
    refresh();
}

// Given a code without text, two foreign codes and an invitation, the first is skipped, the second
// calls m_onInvalid, the third is passed over in silence, and the last calls m_onInvitation and
// ends the loop.
void InvitationCamera::detect(const QList<ScannedCode>& codes) {
    if (m_handled) {
        return;
    }
    for (const ScannedCode& code : codes) {
        if (!code.text) {
            continue;
        }
        if (isInvitationLink(*code.text)) {
            // Set before the callback, so codes that arrive while it runs are ignored.
            m_handled = true;
            m_onInvitation(*code.text);
            return;
        }
        if (!m_invalidShown) {
            m_invalidShown = true;
            m_onInvalid();
        }
    }
}

// A missing scanner counts as stopped, so `failed` implies a scanner and the failure() call below
// has one. With the camera on and neither starting nor failed, prompt, spinner and failure panel
// are all hidden and the preview shows under the brackets.
void InvitationCamera::refresh() {
    const auto state = m_scanner ? m_scanner->state() : BarcodeScanner::State::stopped;
    m_prompt->setVisible(!m_cameraOn);
    m_spinner->setVisible(m_cameraOn && state == BarcodeScanner::State::starting);
    const bool failed = m_cameraOn && state == BarcodeScanner::State::failed;
    if (failed) {
        m_failureText->setText(m_scanner->failure() == ScannerFailure::permissionDenied ? kPermissionText
                                                                                        : kUnavailableText);
    }
    m_failure->setVisible(failed);
    m_viewfinder->raise();
    update();
}

void InvitationCamera::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath area;
    area.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(area, QColor(Qt::black));
}

void InvitationCamera::resizeEvent(QResizeEvent*) {
    for (QWidget* layer : {static_cast<QWidget*>(m_prompt), m_failure, m_viewfinder}) {
        layer->setGeometry(rect());
    }
    if (m_preview) {
        m_preview->setGeometry(rect());
    }
    // In a 280-pixel box rect().center() is 139, so a spinner 28 pixels wide goes to 139 − 14 =
    // 125.
    m_spinner->move(rect().center() - QPoint(m_spinner->width() / 2, m_spinner->height() / 2));
}

void InvitationCamera::showEvent(QShowEvent*) {
    if (m_scanner) {
        m_scanner->start();
    }
}

void InvitationCamera::hideEvent(QHideEvent*) {
    if (m_scanner) {
        m_scanner->stop();
    }
}

}  // namespace quil
