#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace quil::test {

// A desktop notification service (org.freedesktop.Notifications) on a test's bus: it records
// what it is asked to show, answers ids from 1 up, and sends the user's activation of a
// notification when the test says so.
class FakeNotificationService final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown {
        uint id = 0;
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
    };

    // Owns the service's name on `bus`; `capabilities` are what GetCapabilities answers.
    explicit FakeNotificationService(QDBusConnection bus,
                                     QStringList capabilities = {QStringLiteral("body"), QStringLiteral("actions")});
    ~FakeNotificationService() override;

    bool registered() const { return m_registered; }
    const std::vector<Shown>& shown() const { return m_shown; }
    // The user activates notification `id`: its default action, then its closing.
    void activate(uint id);

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);
    void CloseNotification(uint id);

Q_SIGNALS:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    QStringList m_capabilities;
    bool m_registered = false;
    std::vector<Shown> m_shown;
};

}  // namespace quil::test
