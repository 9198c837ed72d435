#pragma once

#include "app/core/async/stream.h"
#include "app/features/root/helper_platform.h"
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
// again, move the app where the helper can be installed, or wait while the helper serves another
// user's app) with the buttons that do it. While a permission request runs a spinner takes the
// main button's place and the settings picture does not react. A view over the controller: it
// follows each of its notifications and decides nothing itself.
//
// What to do depends on the helper's platform, given at construction: on macOS the user switches
// the helper on in the system settings; on Linux an administrator starts the helper's root
// service, so the page shows the command (which its button copies) and how to start the helper by
// hand, and the gate's polling notices when it answers.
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
    static constexpr auto kCommandKey = "mac-permission-command";
    static constexpr auto kManualKey = "mac-permission-manual";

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

    // Linux: the helper is a root service.
    static inline const QString kStartHeading = QStringLiteral("Запустите службу VPN");
    static inline const QString kStartText = QStringLiteral(
        "VPN подключается через службу tunnel-helper. Она работает от имени root, поэтому устанавливает и "
        "запускает её администратор. Если служба systemd установлена, включите её командой:");
    static inline const QString kStartCommand = QStringLiteral("sudo systemctl enable --now quil-tunnel-helper.service");
    static inline const QString kRestartHeading = QStringLiteral("Служба VPN не отвечает");
    static inline const QString kRestartText = QStringLiteral(
        "Служба tunnel-helper запущена, но не приняла это приложение. Она обслуживает приложение, установленное "
        "администратором и открытое без sudo. Перезапустите службу:");
    static inline const QString kRestartCommand = QStringLiteral("sudo systemctl restart quil-tunnel-helper.service");
    static inline const QString kInstallHeading = QStringLiteral("Установите Quilmar\nот имени администратора");
    static inline const QString kInstallText = QStringLiteral(
        "Служба VPN принимает только приложение, которое установил администратор. Установите Quilmar "
        "командой sudo cmake --install и откройте его оттуда.");
    // Followed by the helper program's path.
    static inline const QString kManualLead =
        QStringLiteral("Без systemd запустите службу вручную и оставьте её работать: sudo ");
    static inline const QString kCopyCommand = QStringLiteral("Скопировать команду");
    static inline const QString kCommandCopied = QStringLiteral("Команда скопирована");
    static inline const QString kStartedNote =
        QStringLiteral("Когда служба запустится, Quilmar продолжит автоматически.");

    // The helper serves another user's app: nothing to fix here, only to wait.
    static inline const QString kInUseHeading = QStringLiteral("VPN сейчас занят");
    static inline const QString kInUseText = QStringLiteral(
        "Службу VPN на этом компьютере использует Quilmar другого пользователя. Она работает только с одним "
        "приложением за раз.");
    static inline const QString kFreedNote =
        QStringLiteral("Когда служба освободится, Quilmar продолжит автоматически.");

    MacVpnPermissionPage(std::shared_ptr<MacVpnPermissionController> controller,
                         std::shared_ptr<ViewEnvironment> environment, HelperPlatform platform,
                         QWidget* parent = nullptr);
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
    void copyCommand(const QString& command);
    void fitColumnHeight();

    std::shared_ptr<MacVpnPermissionController> m_controller;
    std::shared_ptr<ViewEnvironment> m_environment;
    HelperPlatform m_platform;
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
