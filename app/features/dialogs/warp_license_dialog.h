#pragma once

#include "app/features/dialogs/dialog_view.h"

#include <map>
#include <memory>

class QLabel;
class QPushButton;

namespace quil {

class LinkFocusTarget;
class Translations;
class UrlLauncher;

// Asks the user to accept the WARP provider's terms of service and privacy policy: Agree closes
// it with true, Decline with false. Its two links open in the browser.
class WarpLicenseDialog final : public DialogView {
    Q_OBJECT
public:
    static inline const QString kTermsKey = QStringLiteral("warp-terms-of-service");
    static inline const QString kPrivacyKey = QStringLiteral("warp-privacy-policy");
    // The provider's web host is a setting; the two paths are the provider's.
    static inline const QString kDefaultWebHost = QStringLiteral("warp.quilvpn.example");
    static constexpr int kMinWidth = 280;
    static constexpr int kMaxWidth = 560;

    WarpLicenseDialog(std::shared_ptr<const Translations> translations, std::shared_ptr<UrlLauncher> launcher,
                      QString webHost = kDefaultWebHost, QWidget* parent = nullptr);

    QString address(const QString& key) const;
    LinkFocusTarget* focusTarget(const QString& key) const;
    bool linkFocused(const QString& key) const;
    // The colour the link is drawn in now.
    QString linkColor(const QString& key) const;
    QPushButton* agreeButton() const { return m_agree; }
    QPushButton* declineButton() const { return m_decline; }
    QLabel* description() const { return m_description; }

    static inline const QString kFocusedColor = QStringLiteral("#2e9e4f");
    static inline const QString kLinkColor = QStringLiteral("#3b82f6");

private:
    void open(const QString& key);
    void render();

    std::shared_ptr<const Translations> m_translations;
    std::shared_ptr<UrlLauncher> m_launcher;
    QString m_webHost;
    std::map<QString, LinkFocusTarget*> m_targets;
    std::map<QString, bool> m_focused;
    QLabel* m_description;
    QPushButton* m_decline;
    QPushButton* m_agree;
};

}  // namespace quil
