#pragma once

#include "app/core/async/stream.h"
#include "app/core/view/text_style.h"

#include <QWidget>

#include <memory>

namespace quil {

class PersonalAccess;
class RollingSessionTimer;
class ViewEnvironment;

// The session timer of a user whose access carries the Merid flag, with a small gold "Merid"
// badge at its upper right corner. Room for the badge is kept on both sides of the timer whether
// the badge shows or not, so the digits never move when it comes or goes; the group scales down,
// never up, to fit the room it is given. Without an access model it never shows the badge;
// with one it follows every change the model announces.
class MeridTimer final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kBadgeKey = "merid-timer-label";
    static constexpr double kBadgeTop = 2.0;

    // Takes `timer` as its child.
    MeridTimer(std::shared_ptr<ViewEnvironment> environment, std::shared_ptr<PersonalAccess> access,
               RollingSessionTimer* timer, QWidget* parent = nullptr);
    ~MeridTimer() override;

    // Loaded, readable, not revoked, and holding a session with the Merid flag.
    static bool showsBadge(const PersonalAccess* access);
    static TextStyle badgeStyle();

    bool badgeShown() const;
    RollingSessionTimer* timer() const { return m_timer; }
    // The room kept on each side of the timer: the badge's width under the text scale, plus 5.
    double reserve() const;
    // The group's size before scaling: the timer with the reserve on both sides.
    QSizeF naturalSize() const;
    // How much the group is scaled down to fit; 1 when it fits.
    double contentScale() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Badge;

    QSizeF badgeSize() const;
    void rebuild();
    void arrange();

    std::shared_ptr<ViewEnvironment> m_environment;
    std::shared_ptr<PersonalAccess> m_access;
    RollingSessionTimer* m_timer;
    Badge* m_badge;
    Subscription m_accessChanges;
};

}  // namespace quil
