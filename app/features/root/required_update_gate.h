#pragma once

#include "app/core/async/stream.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace quil {

class AppLifecycle;
class DesktopAppUpdates;
class RootNavigator;
class Scheduler;

// Keeps the app out of use while the installed build is below the minimum the service supports.
// It covers its child (the permission gate with the root navigator and every page and dialog)
// with a nested navigator whose home is the required update page, which no back request
// removes; the notes page pushed over it can be left. The child stays in the tree, hidden and out
// of the focus chain, so the pages beneath keep their state and its focus returns when the
// requirement lifts. Follows every notification of the updates; without updates it only shows
// its child.
class RequiredUpdateGate final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kNavigatorName = "desktop-required-update-navigator";

    // `lifecycle` goes to the update page; `scheduler` times the nested navigator's messages (the
    // system clock when null) and must outlive the gate.
    RequiredUpdateGate(std::shared_ptr<DesktopAppUpdates> updates, QWidget* child,
                       std::shared_ptr<AppLifecycle> lifecycle, Scheduler* scheduler = nullptr,
                       QWidget* parent = nullptr);
    ~RequiredUpdateGate() override;

    // Follows `updates` from now on; a page over the previous object is replaced.
    void setUpdates(std::shared_ptr<DesktopAppUpdates> updates);
    const std::shared_ptr<DesktopAppUpdates>& updates() const { return m_updates; }

    QWidget* child() const { return m_child; }
    // The nested navigator while an update is required, else null.
    RootNavigator* requiredNavigator() const { return m_navigator; }

protected:
    // Tab and Shift+Tab go round the nested navigator's controls while it is shown.
    bool focusNextPrevChild(bool next) override;

private:
    void follow();
    void close();

    std::shared_ptr<DesktopAppUpdates> m_updates;
    QWidget* m_child;
    std::shared_ptr<AppLifecycle> m_lifecycle;
    Scheduler* m_scheduler;
    QPointer<RootNavigator> m_navigator;
    // What had the focus beneath when the gate closed.
    QPointer<QWidget> m_childFocus;
    Subscription m_listening;
};

}  // namespace quil
