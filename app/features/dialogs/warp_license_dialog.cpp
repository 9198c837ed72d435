/*
 * Asks for consent to two linked documents and closes with the answer as a bool. Each link is
 * known by a key, which serves as its href, its focus target's name and its index in the maps. A
 * mouse click on the label and a key release on a focus target both end in open, which turns the
 * key into an address and launches it. Focus changes are recorded in m_focused, and render then
 * rebuilds the text in the matching colours.
 */
#include "app/features/dialogs/warp_license_dialog.h"

#include "app/core/async/spawn.h"
#include "app/core/utils/uri_utils.h"
#include "app/features/dialogs/dialog_layout.h"
#include "app/features/dialogs/link_focus_target.h"
#include "app/gen/translations.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quil {

namespace {

// Both parameters are taken by value so that they live in the coroutine's frame: the launch can go
// on after the dialog is gone.
QCoro::Task<bool> launch(QString address, std::shared_ptr<UrlLauncher> launcher) {
    co_return co_await UriUtils::tryLaunch(std::move(address), *launcher);
}

}  // namespace

WarpLicenseDialog::WarpLicenseDialog(std::shared_ptr<const Translations> translations, std::shared_ptr<UrlLauncher> launcher,
                                     QString webHost, QWidget* parent)
    : DialogView(parent), m_translations(std::move(translations)), m_launcher(std::move(launcher)), m_webHost(std::move(webHost)) {
    setObjectName(QStringLiteral("WarpLicenseDialog"));
    DialogLayout layout(this, m_translations->dialogs().warpLicense().title());

    auto* content = new QWidget();
    // setContent reads this minimum for the scroll area, so it has to be set before that call.
    content->setMinimumWidth(kMinWidth);
    content->setMaximumWidth(kMaxWidth);
    auto* column = new QVBoxLayout(content);
    // The targets take no space; their order puts the terms before the privacy policy in the focus
    // chain. The handlers copy the key because the list ends with the loop.
    for (const QString& key : {kTermsKey, kPrivacyKey}) {
        auto* target = new LinkFocusTarget(key, content);
        m_targets[key] = target;
        m_focused[key] = false;
        column->addWidget(target);
        connect(target, &LinkFocusTarget::focusChanged, this, [this, key](bool focused) {
            m_focused[key] = focused;
            // This writes to m_description, so the label must exist before a target can receive
            // focus.
            render();
        });
        connect(target, &LinkFocusTarget::activated, this, [this, key]() { open(key); });
    }
    m_description = new QLabel(content);
    m_description->setObjectName(QStringLiteral("description"));
    m_description->setWordWrap(true);
    m_description->setTextFormat(Qt::RichText);
    m_description->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    // The hrefs are keys, not web addresses, so the label must report a click through
    // linkActivated instead of opening the link itself.
    m_description->setOpenExternalLinks(false);
    connect(m_description, &QLabel::linkActivated, this, [this](const QString& key) { open(key); });
    column->addWidget(m_description);
    layout.setContent(content);

    m_decline = layout.addAction(m_translations->common().decline());
    m_agree = layout.addAction(m_translations->common().agree());
    connect(m_decline, &QPushButton::clicked, this, [this]() { finish(false); });
    connect(m_agree, &QPushButton::clicked, this, [this]() { finish(true); });
    render();
}

QString WarpLicenseDialog::address(const QString& key) const {
    // Any key other than the terms key gets the privacy path; open filters out unknown keys before
    // asking.
    const QString path = key == kTermsKey ? QStringLiteral("/application/terms/")
                                          : QStringLiteral("/application/privacypolicy/");
    return QStringLiteral("https://") + m_webHost + path;
}

LinkFocusTarget* WarpLicenseDialog::focusTarget(const QString& key) const {
    const auto found = m_targets.find(key);
    return found == m_targets.end() ? nullptr : found->second;
}

bool WarpLicenseDialog::linkFocused(const QString& key) const {
    const auto found = m_focused.find(key);
    return found != m_focused.end() && found->second;
}

QString WarpLicenseDialog::linkColor(const QString& key) const {
    return linkFocused(key) ? kFocusedColor : kLinkColor;
}

void WarpLicenseDialog::open(const QString& key) {
    if (m_targets.contains(key)) {
        // Nobody waits for the browser; a page that cannot open only leaves a warning.
        spawn(launch(address(key), m_launcher));
    }
}

void WarpLicenseDialog::render() {
    // Gives a function that turns a translated label into a run carrying the key, so the
    // translation decides where in the sentence each link stands.
    const auto link = [](const QString& key) {
        return [key](const QString& label) { return TextRun{label, key}; };
    };
    const auto runs = m_translations->dialogs().warpLicense().description(link(kTermsKey), link(kPrivacyKey));
    QString html;
    for (const TextRun& run : runs) {
        if (run.link.isEmpty()) {
            // The label reads rich text, so an ampersand or angle bracket in a translation must be
            // escaped to show as itself.
            html += run.text.toHtmlEscaped();
        } else {
            // The three values are filled in by one call, so a percent sign with a digit inside a
            // label is not taken for a placeholder.
            html += QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
                        .arg(run.link, linkColor(run.link), run.text.toHtmlEscaped());
        }
    }
    m_description->setText(html);
}

}  // namespace quil
