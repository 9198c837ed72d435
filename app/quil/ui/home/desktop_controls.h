#pragma once

#include "app/core/async/stream.h"
#include "app/quil/domain/vpn_mode.h"
#include "app/quil/ui/home/transport_wheel_choice.h"

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace quil {

class QuilController;
class TransportQualityController;

// Builds the button that opens the transport menu from its press action (empty while nothing
// may be picked: the button is then disabled) and its label.
using TransportButtonBuilder = std::function<QWidget*(std::function<void()> onPressed, QString label)>;

// What the home hands the desktop controls panel.
struct DesktopControlsInputs {
    std::shared_ptr<QuilController> controller;
    // The settings row opens the settings page; without it the row is shown disabled.
    std::function<void()> onSettings;
    // Laid out in one row, each in an equal share; the panel takes them over. Empty elsewhere
    // than on the desktop home.
    std::vector<QWidget*> quickActions;
    // With it the transport menu ends the quick-action row; without it a drop-down stands under
    // the row.
    TransportButtonBuilder transportButtonBuilder;
    // The quality bars beside each transport.
    std::shared_ptr<TransportQualityController> quality;
};

// The side column of the desktop home: the settings entry, a row of quick actions with the
// transport menu, and the servers to choose from. Every value it shows is read from the
// controller, and every choice it offers is a call of a controller operation; it refreshes on
// each of the controller's notifications and its transport labels on each of the quality
// controller's.
//
// Transports offered are those of transportWheelChoices() the controller can connect, "vless-ws"
// shown as "VLESS WS / TLS"; the current one is the controller's current transport, else its
// manual transport. The transport control shows only for a selected mode with a manual transport
// choice, and may be used while the controller allows a transport selection and the mode has an
// available transport. The servers are NativeServerPicker::choices of the visible modes: owned
// first, then under "Другие" the external ones; a row picks its mode while the controller allows
// a selection.
//
// Element keys (object names): "desktop-controls", "desktop-settings", "desktop-quick-actions",
// "desktop-transport-picker", "desktop-transport-" + id (menu entries; the drop-down's items carry
// it in kKeyRole), "desktop-quality-" + id (quality bars), "desktop-server-list",
// "desktop-mode-" + id (server rows).
class DesktopControls final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kKey = "desktop-controls";
    static constexpr auto kSettingsKey = "desktop-settings";
    static constexpr auto kQuickActionsKey = "desktop-quick-actions";
    static constexpr auto kTransportPickerKey = "desktop-transport-picker";
    static constexpr auto kServerListKey = "desktop-server-list";
    static constexpr int kDropDownMaxWidth = 210;
    // The drop-down's items: their element key and the quality level shown (-1 for none).
    static constexpr int kKeyRole = Qt::UserRole + 1;
    static constexpr int kLevelRole = Qt::UserRole + 2;
    static constexpr int kCurrentRole = Qt::UserRole + 3;
    static inline const QString kEmptyText = QStringLiteral("Список появится после загрузки подписки.");

    static QString transportKey(const QString& id) { return QStringLiteral("desktop-transport-") + id; }
    static QString qualityKey(const QString& id) { return QStringLiteral("desktop-quality-") + id; }
    static QString modeKey(const QString& id) { return QStringLiteral("desktop-mode-") + id; }
    // "VLESS WS / TLS" for "vless-ws", the label otherwise.
    static QString displayLabel(const TransportWheelChoice& choice);

    explicit DesktopControls(DesktopControlsInputs inputs, QWidget* parent = nullptr);
    ~DesktopControls() override;

    // Reads the controller again; runs on each of its notifications.
    void refresh();
    // A new action for the settings row; without one the row is shown disabled.
    void setOnSettings(std::function<void()> onSettings);
    bool settingsEnabled() const;

    // What the last refresh showed.
    const std::vector<TransportWheelChoice>& offered() const { return m_offered; }
    std::optional<TransportWheelChoice> currentChoice() const;
    bool transportShown() const { return m_transportShown; }
    bool canPick() const { return m_canPick; }
    // The transport menu, while it is open.
    QMenu* transportMenu() const { return m_menu; }
    QComboBox* transportDropDown() const { return m_dropDown; }
    QWidget* transportButton() const { return m_transportButton; }

private:
    class SettingsRow;
    class ServerRow;
    class TransportEntry;
    class TransportItemDelegate;

    void buildStaticParts();
    void refreshTransport();
    void dropTransportButton();
    void refreshDropDown();
    void refreshServers();
    void refreshQuality();
    std::optional<int> qualityLevel(const QString& transportId) const;
    void toggleMenu();
    void openMenu();
    void pickTransport(const QString& id);
    void pickMode(const QString& id);

    DesktopControlsInputs m_inputs;
    Subscription m_controllerListening;
    Subscription m_qualityListening;

    std::vector<TransportWheelChoice> m_offered;
    QStringList m_available;
    std::optional<QString> m_currentId;
    bool m_transportShown = false;
    bool m_canPick = false;

    QVBoxLayout* m_layout = nullptr;
    SettingsRow* m_settingsRow = nullptr;
    QWidget* m_quickRow = nullptr;
    QHBoxLayout* m_quickLayout = nullptr;
    QWidget* m_transportSlot = nullptr;
    QPointer<QWidget> m_transportButton;
    QString m_buttonLabel;
    bool m_buttonPressable = false;
    QPointer<QMenu> m_menu;
    QWidget* m_dropDownRow = nullptr;
    QComboBox* m_dropDown = nullptr;
    QScrollArea* m_serverList = nullptr;
    QStringList m_shownServers;
};

}  // namespace quil
