#pragma once

#include "app/features/tray/tray_platform.h"
#include "host/tray_item_marks.h"

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <vector>

namespace quil::host {

// The desktop's system tray through Qt: a QSystemTrayIcon with a QMenu built from the app's menu
// model, each action carrying its entry's native id. On Linux the icon is the app's monochrome
// picture as drawn (no panel tints it); a click with either button is reported as a press (Qt
// gives no releases), and a chosen action by its native id. Where the desktop has no tray (no
// StatusNotifier host, a headless session) setting the icon fails and nothing is shown; the menu
// is still built, so the marks and ids can be checked.
class QtTrayPlatform final : public QObject, public TrayPlatform, public TrayItemMarks {
    Q_OBJECT
public:
    // Whether the desktop offers a tray; asked when the icon is set.
    using TrayAvailable = std::function<bool()>;

    explicit QtTrayPlatform(TrayAvailable available = &QSystemTrayIcon::isSystemTrayAvailable,
                            QObject* parent = nullptr);
    ~QtTrayPlatform() override;

    QCoro::Task<void> setIcon(QString path) override;
    QCoro::Task<void> setToolTip(QString toolTip) override;
    QCoro::Task<void> setContextMenu(TrayMenu menu) override;
    QCoro::Task<void> popUpContextMenu() override;
    QCoro::Task<void> destroy() override;
    void addListener(TrayListener* listener) override;
    void removeListener(TrayListener* listener) override;

    void setMarks(std::map<int, Mark> marks) override;

    // The one menu, refilled by each `setContextMenu`.
    QMenu* menu() const { return m_menu.get(); }
    // The action of the entry with `id`, submenus included; null when none.
    QAction* action(int id) const;
    bool iconShown() const { return m_icon && m_icon->isVisible(); }
    // The icon while one is set; null otherwise.
    QSystemTrayIcon* icon() const { return m_icon.get(); }

private:
    void fill(QMenu& menu, const TrayMenu& items);
    void applyMarks();
    void activated(QSystemTrayIcon::ActivationReason reason);
    template <typename Call>
    void tell(Call call);

    TrayAvailable m_available;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
    std::map<int, QAction*> m_actions;
    std::map<int, Mark> m_marks;
    QString m_toolTip;
    std::vector<TrayListener*> m_listeners;
};

}  // namespace quil::host
