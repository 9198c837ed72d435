#pragma once

#include "app/core/async/stream.h"
#include "app/quil/ui/settings/quil_settings_services.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QScrollArea;

namespace quil {

class AccessInvitationCard;
class ExternalSubscriptionTile;
class HomeNetworkReminderSetting;
class PersonalAccess;
class QuilController;
class SettingsActionTile;
class SettingsSwitchTile;
class TelegramProxyTile;

// The settings page, pushed by the home as kRouteName: the user's invitation card and the
// Telegram proxy (with an access model), the two transport switches and the settings error, the
// external subscription, the home-network reminder's switch (with a native side) and the entry to
// the black-box console (enabled only with `onBlackBox`). Every change goes through its owner:
// the switches and the subscription through the controller, the proxy through the access API and
// the access model. The page keeps nothing of its own; it follows every notification of the
// controller.
class QuilSettings final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kRouteName = "/settings";
    static constexpr int kMostWidth = 700;
    static const QString kTitle;

    QuilSettings(std::shared_ptr<QuilController> controller, std::shared_ptr<PersonalAccess> access,
                 std::function<void()> onBlackBox, QuilSettingsServices services, QWidget* parent = nullptr);
    ~QuilSettings() override;

    AccessInvitationCard* invitationCard() const { return m_invitation; }
    TelegramProxyTile* proxyTile() const { return m_proxy; }
    SettingsSwitchTile* automaticTransportSwitch() const { return m_automatic; }
    SettingsSwitchTile* technicalModesSwitch() const { return m_technical; }
    QLabel* settingsError() const { return m_settingsError; }
    ExternalSubscriptionTile* externalSubscription() const { return m_external; }
    HomeNetworkReminderSetting* homeNetworkSetting() const { return m_homeNetwork; }
    SettingsActionTile* blackBoxTile() const { return m_blackBox; }
    QScrollArea* scrollArea() const { return m_scroll; }

private:
    void rebuild();
    void selectionClick() const;

    std::shared_ptr<QuilController> m_controller;
    std::shared_ptr<PersonalAccess> m_access;
    std::function<void()> m_onBlackBox;
    QuilSettingsServices m_services;
    Subscription m_controllerChanges;

    QScrollArea* m_scroll = nullptr;
    AccessInvitationCard* m_invitation = nullptr;
    TelegramProxyTile* m_proxy = nullptr;
    SettingsSwitchTile* m_automatic = nullptr;
    SettingsSwitchTile* m_technical = nullptr;
    QLabel* m_settingsError = nullptr;
    ExternalSubscriptionTile* m_external = nullptr;
    HomeNetworkReminderSetting* m_homeNetwork = nullptr;
    SettingsActionTile* m_blackBox = nullptr;
};

}  // namespace quil
