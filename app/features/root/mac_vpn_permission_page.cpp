/*
 * Turns the controller's permission into one screen and replaces that screen when the permission
 * changes. Notifications enter through follow(), which calls build() on a difference and then
 * refreshes the busy state. build() puts in either a bare spinner or a scrolling column whose
 * texts and button come from an Explanation, chosen by permission and platform. The pointers to
 * column, picture, button and spinner belong to the current body, so build() clears them before
 * making the next one, and the methods that run later take null to mean that this screen has no
 * such part.
 */
#include "app/features/root/mac_vpn_permission_page.h"

#include "app/core/view/progress_spinner.h"
#include "app/features/root/mac_settings_guide.h"
#include "app/quil/domain/mac_vpn_permission_controller.h"
#include "app/quil/ui/report_detail_pieces.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <optional>

namespace quil {

namespace {

constexpr int kShieldSize = 48;
constexpr int kSpinnerSize = 32;

// The two macOS states in which the button asks for the permission. The other states offer another
// check instead.
bool asksToEnable(MacVpnPermission permission) {
    return permission == MacVpnPermission::notRegistered || permission == MacVpnPermission::requiresApproval;
}

// What the page says and offers in one closed state.
struct Explanation {
    // request and check call the controller's methods of that meaning, copy puts `command` on the
    // clipboard. An Explanation with copy must carry a command, because the button's connection
    // dereferences it.
    enum class Action { request, check, copy };

    QString heading;
    QString text;
    // macOS: the picture of the settings, which asks for the permission when tapped.
    bool guide = false;
    // Linux: the command to run, and how to start the helper without systemd.
    std::optional<QString> command;
    std::optional<QString> manual;
    QString actionLabel;
    // The states that leave the action out rely on this default and get a button that checks
    // again.
    Action action = Action::check;
    std::optional<QString> note;
};

// The same on every platform: the helper is in order, and whatever would free it would end
// another user's connection.
Explanation inUse() {
    using Page = MacVpnPermissionPage;
    return {.heading = Page::kInUseHeading,
            .text = Page::kInUseText,
            .actionLabel = Page::kCheckAgain,
            .note = Page::kFreedNote};
}

Explanation onMacOS(MacVpnPermission permission) {
    using Page = MacVpnPermissionPage;
    // No picture and no request here: the helper can be installed only once the app has been
    // moved, so the button merely checks again.
    if (permission == MacVpnPermission::installLocation) {
        return {.heading = Page::kMoveHeading, .text = Page::kMoveText, .actionLabel = Page::kCheckAgain};
    }
    if (asksToEnable(permission)) {
        return {.heading = Page::kAllowHeading,
                .text = Page::kAllowText,
                .guide = true,
                .actionLabel = Page::kOpenSettings,
                .action = Explanation::Action::request,
                .note = Page::kReturnNote};
    }
    // What is left, such as `unavailable`, keeps the heading, text and picture, but the button
    // checks and the note says that the reading failed. A tap on the picture still requests the
    // permission.
    return {.heading = Page::kAllowHeading,
            .text = Page::kAllowText,
            .guide = true,
            .actionLabel = Page::kCheckAgain,
            .note = Page::kFailureNote};
}

Explanation onLinux(MacVpnPermission permission, const HelperPlatform& platform) {
    using Page = MacVpnPermissionPage;
    // The lead ends in "sudo ", so the path completes a command: with "/opt/helper" the line ends
    // in "sudo /opt/helper".
    const QString manual = Page::kManualLead + platform.helperProgram;
    switch (permission) {
        // The service runs but did not accept this app, so the command restarts it and no start by
        // hand is offered.
        case MacVpnPermission::requiresApproval:
            return {.heading = Page::kRestartHeading,
                    .text = Page::kRestartText,
                    .command = Page::kRestartCommand,
                    .actionLabel = Page::kCopyCommand,
                    .action = Explanation::Action::copy,
                    .note = Page::kStartedNote};
        case MacVpnPermission::installLocation:
            return {.heading = Page::kInstallHeading, .text = Page::kInstallText, .actionLabel = Page::kCheckAgain};
        // Same text and command as the default case, but the button is needed for checking again,
        // so the command has to be selected in its box.
        case MacVpnPermission::unavailable:
            return {.heading = Page::kStartHeading,
                    .text = Page::kStartText,
                    .command = Page::kStartCommand,
                    .manual = manual,
                    .actionLabel = Page::kCheckAgain,
                    .note = Page::kFailureNote};
        // Takes `notRegistered`, among others. `checking` and `inUse` don't get this far: build()
        // and buildExplanation() sort them out first.
        default:
            return {.heading = Page::kStartHeading,
                    .text = Page::kStartText,
                    .command = Page::kStartCommand,
                    .manual = manual,
                    .actionLabel = Page::kCopyCommand,
                    .action = Explanation::Action::copy,
                    .note = Page::kStartedNote};
    }
}

// The command in a box of its own: fixed-width, selectable, on the page's card colour.
QLabel* commandBox(const QString& command, QWidget* parent) {
    const QuilTheme& theme = report_detail::theme();
    auto* box = report_detail::textLabel(command, theme.bodyMedium, colors::kText, parent,
                                         MacVpnPermissionPage::kCommandKey);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed font brings its own size, so it takes the label's. pixelSize() is -1 for
    // a font sized in points, and then 14 px is used.
    fixed.setPixelSize(box->font().pixelSize() > 0 ? box->font().pixelSize() : 14);
    box->setFont(fixed);
    box->setAlignment(Qt::AlignHCenter);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setMargin(12);
    // name() gives #rrggbb, so the alpha of the theme colours is dropped in this style sheet.
    box->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 12px; }")
                           .arg(QColor::fromRgba(colors::kSurface).name(), QColor::fromRgba(colors::kOutline).name()));
    return box;
}

}  // namespace

// The controller must not be null, as it is used at once. The frame layout has to exist before
// build(), which adds the body through layout().
MacVpnPermissionPage::MacVpnPermissionPage(std::shared_ptr<MacVpnPermissionController> controller,
                                           std::shared_ptr<ViewEnvironment> environment, HelperPlatform platform,
                                           QWidget* parent)
    : QWidget(parent),
      m_controller(std::move(controller)),
      m_environment(std::move(environment)),
      m_platform(std::move(platform)) {
    setObjectName(QStringLiteral("mac-permission-page"));
    // A child widget lets its parent show through unless this is on; the Window colour set below
    // would not be painted.
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, QColor::fromRgba(colors::kPageBackground));
    setPalette(background);
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    // m_shown starts as `checking`, so a notification arriving before the first build could look
    // like no change. follow() therefore also tests m_body.
    m_listening = m_controller->addListener([this] { follow(); });
    build(m_controller->permission());
}

MacVpnPermissionPage::~MacVpnPermissionPage() = default;

void MacVpnPermissionPage::follow() {
    const MacVpnPermission permission = m_controller->permission();
    // Readings that change nothing leave the page (and its focus) as it is.
    if (permission != m_shown || m_body == nullptr) {
        build(permission);
    }
    // Busy can change while the permission stays the same, so it is applied on every notification.
    showBusy(m_controller->busy());
}

void MacVpnPermissionPage::build(MacVpnPermission permission) {
    if (m_body != nullptr) {
        // The old body may hold the button whose press led here.
        layout()->removeWidget(m_body);
        // deleteLater() waits for the event loop. Until then the old body is still a child of the
        // page, so it is hidden to keep it from showing beside the new one.
        m_body->hide();
        m_body->deleteLater();
    }
    m_shown = permission;
    // These point into the old body, and buildChecking() sets none of them. Left as they were,
    // showBusy() and fitColumnHeight() would go on to use deleted widgets.
    m_scroll = nullptr;
    m_column = nullptr;
    m_guide = nullptr;
    m_action = nullptr;
    m_busy = nullptr;
    m_body = permission == MacVpnPermission::checking ? buildChecking() : buildExplanation(permission);
    layout()->addWidget(m_body);
    // A request may already be running, so the new button must not start out visible by default.
    showBusy(m_controller->busy());
    // Swapping the body does not resize the page, so no resize event would set the new column's
    // height.
    fitColumnHeight();
}

// Leaves m_action and m_column null, which makes showBusy() and fitColumnHeight() do nothing on
// this screen.
QWidget* MacVpnPermissionPage::buildChecking() {
    auto* body = new QWidget(this);
    auto* centre = new QVBoxLayout(body);
    auto* spinner = new ProgressSpinner(m_environment, QColor::fromRgba(colors::kAccent), kSpinnerSize, body);
    spinner->setObjectName(QString::fromLatin1(kCheckingKey));
    spinner->setAccessibleName(kChecking);
    centre->addWidget(spinner, 0, Qt::AlignCenter);
    return body;
}

QWidget* MacVpnPermissionPage::buildExplanation(MacVpnPermission permission) {
    const QuilTheme& theme = report_detail::theme();
    // `inUse` comes before the platform because its texts are the same everywhere. A platform kind
    // other than macOSBackgroundItem gets the Linux texts.
    const Explanation says = permission == MacVpnPermission::inUse ? inUse()
                             : m_platform.kind == HelperPlatform::Kind::macOSBackgroundItem
                                 ? onMacOS(permission)
                                 : onLinux(permission, m_platform);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setThinScrollBar(m_scroll);
    auto* content = new QWidget;
    auto* centre = new QHBoxLayout(content);
    centre->setContentsMargins(24, 32, 24, 32);
    m_column = new QWidget(content);
    m_column->setMaximumWidth(kMostContentWidth);
    centre->addStretch(1);
    // With 1000 against 1 on each side the column takes nearly the whole width up to its maximum,
    // and the stretches share the rest. With 1000 px inside the margins it gets 640 and about 180
    // stay free on each side.
    centre->addWidget(m_column, 1000);
    centre->addStretch(1);
    auto* column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // Together with the stretch at the end this centres the content vertically. When the content
    // is taller than the page both shrink to nothing and the area scrolls.
    column->addStretch(1);

    auto* shield = new QLabel(m_column);
    shield->setPixmap(report_detail::glyphPixmap(black_box::Glyph::shield, colors::kAccent, kShieldSize));
    shield->setFixedSize(kShieldSize, kShieldSize);
    column->addWidget(shield, 0, Qt::AlignHCenter);
    auto* heading =
        report_detail::textLabel(says.heading, theme.headlineMedium, colors::kText, m_column, kHeadingKey);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    auto* text = report_detail::textLabel(says.text, theme.bodyMedium, colors::kSecondaryText, m_column, kTextKey);
    text->setAlignment(Qt::AlignHCenter);
    column->addWidget(text);

    if (says.guide) {
        m_guide = new MacSettingsGuide([this] { requestPermission(); }, m_column);
        column->addSpacing(8);
        column->addWidget(m_guide);
        column->addSpacing(8);
    }
    if (says.command) {
        column->addWidget(commandBox(*says.command, m_column));
    }
    if (says.manual) {
        auto* manual =
            report_detail::textLabel(*says.manual, theme.bodySmall, colors::kSecondaryText, m_column, kManualKey);
        manual->setAlignment(Qt::AlignHCenter);
        manual->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(manual);
    }

    m_action = new QPushButton(says.actionLabel, m_column);
    m_action->setObjectName(QString::fromLatin1(kActionKey));
    m_action->setCursor(Qt::PointingHandCursor);
    switch (says.action) {
        case Explanation::Action::request:
            connect(m_action, &QPushButton::clicked, this, [this] { requestPermission(); });
            break;
        case Explanation::Action::check:
            connect(m_action, &QPushButton::clicked, this, [this] { (void)m_controller->check(); });
            break;
        case Explanation::Action::copy:
            // The command is captured by value, since `says` is a local that is gone by the time
            // of a click.
            connect(m_action, &QPushButton::clicked, this, [this, command = *says.command] { copyCommand(command); });
            break;
    }
    column->addWidget(m_action);
    // Made beside the button on every explanation; build() calls showBusy() afterwards, which
    // hides one of the two.
    m_busy = new ProgressSpinner(m_environment, QColor::fromRgba(colors::kAccent), kSpinnerSize, m_column);
    m_busy->setObjectName(QString::fromLatin1(kBusyKey));
    m_busy->setAccessibleName(kChecking);
    column->addWidget(m_busy, 0, Qt::AlignHCenter);

    if (says.note) {
        auto* line = report_detail::textLabel(*says.note, theme.bodySmall, colors::kSecondaryText, m_column, kNoteKey);
        line->setAlignment(Qt::AlignHCenter);
        column->addWidget(line);
    }
    column->addStretch(1);
    // The scroll area takes ownership of `content`, which was made without a parent.
    m_scroll->setWidget(content);
    return m_scroll;
}

void MacVpnPermissionPage::showBusy(bool busy) {
    // The button and the busy spinner are made together, so testing one covers both.
    if (m_action == nullptr) {
        return;
    }
    // The spinner stands where the button was, at its height, so nothing below moves.
    m_busy->setMinimumHeight(m_action->sizeHint().height());
    m_action->setVisible(!busy);
    m_busy->setVisible(busy);
    if (m_guide != nullptr) {
        // An empty function makes the picture inert, so a tap can't start a second request while
        // one runs.
        m_guide->setOnTap(busy ? std::function<void()>() : [this] { requestPermission(); });
    }
}

void MacVpnPermissionPage::requestPermission() {
    (void)m_controller->requestPermission();
}

void MacVpnPermissionPage::copyCommand(const QString& command) {
    if (!m_platform.clipboard || m_action == nullptr) {
        return;
    }
    try {
        m_platform.clipboard->setText(command);
    } catch (...) {
        // Nothing copied: the command stays on the page to be selected by hand.
        return;
    }
    // The new label stays until build() makes another button, for example when the permission
    // changes.
    m_action->setText(kCommandCopied);
}

void MacVpnPermissionPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitColumnHeight();
}

// The allowance of 64 equals the content's top and bottom margins of 32 each: a page 800 px high
// gives a column of at least 736, which fills it without scrolling. A page lower than 64 px gives
// 0, as Qt takes no negative minimum.
void MacVpnPermissionPage::fitColumnHeight() {
    if (m_column != nullptr) {
        m_column->setMinimumHeight(std::max(0, height() - kHeightAllowance));
    }
}

}  // namespace quil
