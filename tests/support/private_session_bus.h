#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace quil::test {

// A session bus of a test's own: a dbus-daemon listening on a socket in a temporary folder, with
// no services it would start on demand, so only what the test registers answers on it. Stopped,
// with every connection made through it, when this object goes.
class PrivateSessionBus {
public:
    // A running bus, or none with the reason in `whyNot` (no dbus-daemon installed, or it did not
    // start).
    static std::unique_ptr<PrivateSessionBus> start(QString& whyNot);
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const QString& address() const { return m_address; }
    // A new connection to this bus, with a unique name of its own on it.
    QDBusConnection connect(const QString& name);

private:
    PrivateSessionBus() = default;

    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

}  // namespace quil::test
