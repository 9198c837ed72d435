#pragma once

#include "app/quil/ui/settings/quil_settings_services.h"
#include "app/quil/ui/settings/settings_card.h"
#include "app/core/async/stream.h"

#include <qcoro/qcorotask.h>

#include <QPointer>

#include <memory>
#include <optional>

class QLabel;

namespace quil {

class PersonalAccess;
class SettingsActionTile;

// The settings page's entry to the service's Telegram proxy: asks the access API for the user's
// proxy link with the session the access model holds, and opens its "tg://" form, else its https
// form, in an outside application, but only while the same user's session is still held. A
// revoked answer retires the access. Failures show under the tile. A request runs to its end
// even when the page closes; only its effects on the access model outlive the tile.
class TelegramProxyTile final : public SettingsCard {
    Q_OBJECT
public:
    static const QString kTitle;
    static const QString kOpenFailed;
    static const QString kUnavailable;

    TelegramProxyTile(std::shared_ptr<PersonalAccess> access, QuilSettingsServices services, QWidget* parent = nullptr);

    bool busy() const { return m_busy; }
    const std::optional<QString>& error() const { return m_error; }
    SettingsActionTile* tile() const { return m_tile; }
    QLabel* errorLabel() const { return m_errorLabel; }

    // What a tap does.
    QCoro::Task<void> open();

private:
    static QCoro::Task<void> request(QPointer<TelegramProxyTile> self, std::shared_ptr<PersonalAccess> access,
                                     QuilSettingsServices services);
    static QCoro::Task<bool> launch(std::shared_ptr<UrlLauncher> launcher, QString link);
    void rebuild();

    std::shared_ptr<PersonalAccess> m_access;
    QuilSettingsServices m_services;
    Subscription m_accessChanges;
    bool m_busy = false;
    std::optional<QString> m_error;
    SettingsActionTile* m_tile;
    QLabel* m_errorLabel;
};

}  // namespace quil
