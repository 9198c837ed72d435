/*
 * Starts a dbus-daemon for one test, reads the address it prints and hands out connections to it.
 * The configuration, the socket and the daemon all depend on one temporary folder, which is
 * declared first in the class and so is removed last. Each failed step of the start returns null
 * with a reason, and the destructor then cleans up whatever had been started.
 */
#include "tests/support/private_session_bus.h"

#include <QFile>
#include <QStandardPaths>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace quil::test {
namespace {

// Anyone of this user may own any name; nothing is started on demand.
constexpr const char* kConfiguration = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Applies to each wait separately, so a slow start or stop can take longer than this in total.
constexpr int kStartLimitMs = 10'000;

}  // namespace

std::unique_ptr<PrivateSessionBus> PrivateSessionBus::start(QString& whyNot) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        whyNot = QStringLiteral("dbus-daemon is not installed (scripts/install-deps installs it)");
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus());
    if (!bus->m_folder.isValid()) {
        whyNot = QStringLiteral("no temporary folder for the bus");
        return nullptr;
    }
    const QString configuration = bus->m_folder.filePath(QStringLiteral("bus.conf"));
    const QByteArray text = QString::fromLatin1(kConfiguration).arg(bus->m_folder.filePath(QStringLiteral("bus"))).toUtf8();
    QFile file(configuration);
    // The flush brings a failed write to light here, before the daemon reads a cut-off file.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.flush()) {
        whyNot = QStringLiteral("cannot write the bus configuration: ") + file.errorString();
        return nullptr;
    }
    file.close();
    bus->m_daemon.setProgram(program);
    // Without a fork the daemon stays the direct child that QProcess can watch and stop. Address
    // output goes to descriptor 1, which the loop below reads.
    bus->m_daemon.setArguments({QStringLiteral("--config-file=") + configuration, QStringLiteral("--nofork"),
                                QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    // Keeps the daemon's error text out of the address line and available for the failure message.
    bus->m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    // The bus goes with the test program even when that program dies without unwinding (a crash,
    // a sanitizer's abort, a killed run), so no daemon outlives the tests.
    const pid_t tests = ::getpid();
    // Runs in the child between fork and exec. The death signal is tied to the thread that forked,
    // so start the bus from a thread that lives as long as the bus is needed.
    bus->m_daemon.setChildProcessModifier([tests] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // id reveals that case.
        if (::getppid() != tests) {
            ::_exit(1);
        }
    });
    bus->m_daemon.start();
    if (!bus->m_daemon.waitForStarted(kStartLimitMs)) {
        whyNot = QStringLiteral("dbus-daemon did not start: ") + bus->m_daemon.errorString();
        return nullptr;
    }
    // A read may bring only part of the line, so wait until a whole one is buffered. A daemon that
    // exits early ends the wait with false and lands in the error branch.
    while (!bus->m_daemon.canReadLine()) {
        if (!bus->m_daemon.waitForReadyRead(kStartLimitMs)) {
            whyNot = QStringLiteral("dbus-daemon printed no address: ") +
                     QString::fromLocal8Bit(bus->m_daemon.readAllStandardError());
            return nullptr;
        }
    }
    bus->m_address = QString::fromLocal8Bit(bus->m_daemon.readLine()).trimmed();
    return bus;
}

// Connections are dropped while the daemon still runs. It is then asked to terminate, and killed
// only if it does not finish within the limit.
PrivateSessionBus::~PrivateSessionBus() {
    for (const QString& name : m_connections) {
        QDBusConnection::disconnectFromBus(name);
    }
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(kStartLimitMs)) {
            m_daemon.kill();
            m_daemon.waitForFinished(kStartLimitMs);
        }
    }
}

// The name is the key Qt keeps the connection under in this process; it is remembered so that the
// destructor can disconnect it.
QDBusConnection PrivateSessionBus::connect(const QString& name) {
    m_connections.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

}  // namespace quil::test
