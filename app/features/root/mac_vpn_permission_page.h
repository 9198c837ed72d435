#pragma once

#include "app/core/async/stream.h"
#include "app/quil/domain/mac_vpn_permission.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;

namespace quil {

class MacSettingsGuide;
class MacVpnPermissionController;
class ProgressSpinner;
class ViewEnvironment;

// What the permission gate shows while the helper is not usable, by the permission: a spinner
// while it is being read for the first time; otherwise what to do (enable the helper, check
// again, or move the app where the helper can be installed) with the buttons that do it. While a
// permission request runs a spinner takes the main button's place and the settings picture does
// not react. A view over the controller: it follows each of its notifications and decides
// nothing itself.
class MacVpnPermissionPage final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMostContentWidth = 640;
    // How much less than the available height the column is at least tall.
    static constexpr int kHeightAllowance = 64;

    static constexpr auto kCheckingKey = "mac-permission-checking";
    static constexpr auto kHeadingKey = "mac-permission-heading";
    static constexpr auto kTextKey = "mac-permission-text";
    static constexpr auto kActionKey = "mac-permission-action";
    static constexpr auto kBusyKey = "mac-permission-busy";
    static constexpr auto kNoteKey = "mac-permission-note";

    static inline const QString kChecking = QStringLiteral("Проверяем разрешение VPN");
    static inline const QString kAllowHeading = QStringLiteral("Разрешите работу VPN");
    static inline const QString kAllowText =
        QStringLiteral("Включите фоновую службу Quilmar, как на скриншоте. Без неё VPN не подключится.");
    static inline const QString kMoveHeading = QStringLiteral("Переместите Quilmar\nв Программы");
    static inline const QString kMoveText =
        QStringLiteral("Перетащите Quilmar в папку «Программы» и откройте приложение оттуда.");
    static inline const QString kOpenSettings = QStringLiteral("Открыть настройки macOS");
    static inline const QString kCheckAgain = QStringLiteral("Проверить снова");
    static inline const QString kReturnNote =
        QStringLiteral("После включения вернитесь в Quilmar — продолжим автоматически.");
    static inline const QString kFailureNote =
        QStringLiteral("Не удалось проверить разрешение. Попробуйте ещё раз.");

    MacVpnPermissionPage(std::shared_ptr<MacVpnPermissionController> controller,
                         std::shared_ptr<ViewEnvironment> environment, QWidget* parent = nullptr);
    ~MacVpnPermissionPage() override;

    // The permission the page shows now.
    MacVpnPermission shown() const { return m_shown; }
    MacSettingsGuide* settingsGuide() const { return m_guide; }
    QPushButton* actionButton() const { return m_action; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow();
    void build(MacVpnPermission permission);
    void showBusy(bool busy);
    QWidget* buildChecking();
    QWidget* buildExplanation(MacVpnPermission permission);
    void requestPermission();
    void fitColumnHeight();

    std::shared_ptr<MacVpnPermissionController> m_controller;
    std::shared_ptr<ViewEnvironment> m_environment;
    MacVpnPermission m_shown = MacVpnPermission::checking;
    QWidget* m_body = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_column = nullptr;
    MacSettingsGuide* m_guide = nullptr;
    QPushButton* m_action = nullptr;
    ProgressSpinner* m_busy = nullptr;
    Subscription m_listening;
};

}  // namespace quil
