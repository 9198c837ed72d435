#pragma once

#include <qcoro/qcorotask.h>

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

namespace quil::host {

// The desktop's notification service (org.freedesktop.Notifications) on one session bus: whether
// it answers, showing a notification that offers to open, and which of the notifications shown
// here the user activated. Only signals sent by the owner of the service's name count, and only
// for notifications this object showed. Every call is asynchronous: the app's event loop never
// waits on the bus. Stands in for the platform's user notification centre, without its
// permission prompt (desktops show notifications unasked).
class DesktopNotifications final : public QObject {
    Q_OBJECT

public:
    static constexpr auto kService = "org.freedesktop.Notifications";
    static constexpr auto kPath = "/org/freedesktop/Notifications";
    static constexpr auto kInterface = "org.freedesktop.Notifications";
    // A service that has not answered by then is as good as absent.
    static constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::seconds(5);
    // Activations of older notifications are no longer followed.
    static constexpr std::size_t kMostFollowed = 64;

    // `bus` may be disconnected (no session bus): nothing is then available.
    explicit DesktopNotifications(QDBusConnection bus);
    ~DesktopNotifications() override;

    // Whether a notification service answers on the bus (one that the bus starts on demand
    // counts).
    QCoro::Task<bool> available();
    // Shows `summary` and `body`, both plain text, with the default action; answers the
    // notification's id, none when the service refused or is gone.
    QCoro::Task<std::optional<uint>> show(QString summary, QString body);
    // Runs on the event loop each time the user activates a notification shown here.
    void setActivationHandler(std::function<void()> handler) { m_activated = std::move(handler); }

private Q_SLOTS:
    void actionInvoked(uint id);
    void notificationClosed(uint id);

private:
    using Subscription = bool (QDBusConnection::*)(const QString& service, const QString& path,
                                                   const QString& interface, const QString& name,
                                                   QObject* receiver, const char* slot);
    // Connects or disconnects the service's signals this object follows.
    void subscribe(Subscription change);
    // Whether the service reads markup in bodies, asked once.
    QCoro::Task<bool> readsMarkup();
    void follow(uint id);
    bool forget(uint id);

    QDBusConnection m_bus;
    std::optional<bool> m_readsMarkup;
    std::deque<uint> m_followed;  // oldest first
    std::function<void()> m_activated;
};

}  // namespace quil::host
