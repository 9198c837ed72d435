/*
 * Puts a notification service on a D-Bus connection, so that code under test can show
 * notifications without a desktop. The constructor exports the object and claims the service name,
 * the destructor gives both up, and `Notify` stores each request for the test to read. `activate`
 * sends signals back over the bus.
 */
#include "tests/support/fake_notification_service.h"

namespace quil::test {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr uint kDismissedByUser = 2;

}  // namespace

FakeNotificationService::FakeNotificationService(QDBusConnection bus, QStringList capabilities)
    : m_bus(std::move(bus)), m_capabilities(std::move(capabilities)) {
    // The object is exported before the name is claimed, so a client that finds the name finds the
    // object too. The flag is false if either step fails.
    m_registered = m_bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
                   m_bus.registerService(kService);
}

FakeNotificationService::~FakeNotificationService() {
    m_bus.unregisterService(kService);
    m_bus.unregisterObject(kPath);
}

void FakeNotificationService::activate(uint id) {
    Q_EMIT ActionInvoked(id, QStringLiteral("default"));
    Q_EMIT NotificationClosed(id, kDismissedByUser);
}

uint FakeNotificationService::Notify(const QString& appName, uint /*replacesId*/, const QString& /*appIcon*/,
                                     const QString& summary, const QString& body, const QStringList& actions,
                                     const QVariantMap& /*hints*/, int /*expireTimeout*/) {
    // Entries are never removed, so the count gives a fresh id: after two notifications the next
    // is 3. A replacement request also gets a new entry and id.
    const uint id = static_cast<uint>(m_shown.size()) + 1;
    m_shown.push_back({.id = id, .appName = appName, .summary = summary, .body = body, .actions = actions});
    return id;
}

QStringList FakeNotificationService::GetCapabilities() {
    return m_capabilities;
}

QString FakeNotificationService::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    // Qt D-Bus sends the return value first and then these reference parameters as further output
    // values.
    vendor = QStringLiteral("Quil tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

void FakeNotificationService::CloseNotification(uint id) {
    Q_EMIT NotificationClosed(id, kDismissedByUser);
}

}  // namespace quil::test
