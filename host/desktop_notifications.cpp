/*
 * Talks to the desktop's notification service over D-Bus through coroutines that suspend on the
 * pending call. Showing a notification first finds out whether bodies are read as markup, then
 * sends the text and remembers the id the service gives back. Those ids filter the signals
 * subscribed to in the constructor: an activation runs the handler only while its id is
 * remembered, and a closed notification is simply dropped from the list. A coroutine may resume
 * after the object is gone, so it uses a copied connection and reaches members only through a
 * guarded pointer after a wait.
 */
#include "host/desktop_notifications.h"

#include "app/core/logging/logger.h"

#include <qcoro/qcorodbuspendingcall.h>

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>
#include <QVariantMap>

#include <algorithm>
#include <array>
#include <utility>

namespace quil::host {
namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("DesktopNotifications"), LoggerGroup::infrastructure);
    return instance;
}

QDBusMessage serviceCall(const char* method) {
    return QDBusMessage::createMethodCall(QString::fromLatin1(DesktopNotifications::kService),
                                          QString::fromLatin1(DesktopNotifications::kPath),
                                          QString::fromLatin1(DesktopNotifications::kInterface),
                                          QString::fromLatin1(method));
}

int answerLimitMs() {
    return static_cast<int>(DesktopNotifications::kAnswerLimit.count());
}

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus) : m_bus(std::move(bus)) {
    subscribe(&QDBusConnection::connect);
}

DesktopNotifications::~DesktopNotifications() {
    // QtDBus drops a subscription only when asked with the same arguments it was made with, so one
    // list serves both directions.
    subscribe(&QDBusConnection::disconnect);
}

void DesktopNotifications::subscribe(Subscription change) {
    if (!m_bus.isConnected()) {
        return;
    }
    // Qt's bus offers signal subscriptions by slot name only. Naming the service restricts them
    // to the signals of the name's owner. The slots take the id alone: only the default action
    // is offered, and why a notification closed does not matter.
    static const std::array<std::pair<const char*, const char*>, 2> kFollowed{{
        {"ActionInvoked", SLOT(actionInvoked(uint))},
        {"NotificationClosed", SLOT(notificationClosed(uint))},
    }};
    for (const auto& [name, slot] : kFollowed) {
        (m_bus.*change)(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                        QString::fromLatin1(name), this, slot);
    }
}

QCoro::Task<bool> DesktopNotifications::available() {
    if (!m_bus.isConnected()) {
        co_return false;
    }
    // Copied: the call may outlast this object.
    const QDBusConnection bus = m_bus;
    const QDBusPendingCall pending = bus.asyncCall(serviceCall("GetServerInformation"), answerLimitMs());
    const QDBusMessage reply = co_await pending;
    // A timeout or a missing service also comes back as a message, of error type, so only a real
    // reply counts as an answer.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        logger().info(QStringLiteral("No desktop notification service: %1").arg(reply.errorName()));
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> DesktopNotifications::readsMarkup() {
    if (m_readsMarkup) {
        co_return *m_readsMarkup;
    }
    QPointer<DesktopNotifications> self(this);
    const QDBusConnection bus = m_bus;
    const QDBusPendingCall pending = bus.asyncCall(serviceCall("GetCapabilities"), answerLimitMs());
    const QDBusMessage reply = co_await pending;
    // A service that does not say is taken to read markup: escaped text then shows at worst
    // its entities, never a link.
    bool markup = true;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        markup = reply.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
        // Only a real answer is remembered: after a timeout or an error the next call asks again.
        if (self) {
            self->m_readsMarkup = markup;
        }
    }
    co_return markup;
}

QCoro::Task<std::optional<uint>> DesktopNotifications::show(QString summary, QString body) {
    if (!m_bus.isConnected()) {
        co_return std::nullopt;
    }
    QPointer<DesktopNotifications> self(this);
    const QDBusConnection bus = m_bus;
    // A body from outside must not become markup (a link, an image) on a service that reads it.
    if (co_await readsMarkup()) {
        // The summary is sent as it is, since the capability concerns bodies alone.
        body = body.toHtmlEscaped();
    }
    QDBusMessage call = serviceCall("Notify");
    // QtDBus derives the call's signature from these C++ types, hence the explicit uint and int.
    // The 0 replaces no earlier notification, the actions list alternates keys and labels, and -1
    // leaves the display time to the service.
    call << QStringLiteral("Quil VPN") << uint(0) << QString() << summary << body
         << QStringList{QStringLiteral("default"), QStringLiteral("Открыть")} << QVariantMap() << int(-1);
    const QDBusPendingCall pending = bus.asyncCall(call, answerLimitMs());
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        logger().warning(QStringLiteral("The notification was not shown: %1").arg(reply.errorName()));
        co_return std::nullopt;
    }
    const uint id = reply.arguments().constFirst().toUInt();
    if (self) {
        self->follow(id);
    }
    co_return id;
}

void DesktopNotifications::actionInvoked(uint id) {
    // Removing the id before the handler runs means a repeated signal for it does nothing; ids
    // this object never followed stop here too.
    if (!forget(id)) {
        return;
    }
    if (m_activated) {
        m_activated();
    }
}

void DesktopNotifications::notificationClosed(uint id) {
    forget(id);
}

void DesktopNotifications::follow(uint id) {
    m_followed.push_back(id);
    // With 64 ids held, following another drops the one at the front.
    while (m_followed.size() > kMostFollowed) {
        m_followed.pop_front();
    }
}

bool DesktopNotifications::forget(uint id) {
    const auto found = std::ranges::find(m_followed, id);
    if (found == m_followed.end()) {
        return false;
    }
    m_followed.erase(found);
    return true;
}

}  // namespace quil::host
