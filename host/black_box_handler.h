#pragma once

#include "app/core/time/clock.h"
#include "app/quil/domain/black_box_backend.h"
#include "host/native_channel_handler.h"

#include <QDBusConnection>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quil {
class NativeEndpoint;
}

namespace quil::host {

// The native side of "local.tarsen.quilvpn/black_box": what the support console keeps outside
// the app. In a private folder of its own (0700; each file 0600, written whole through
// AtomicFile) it keeps the device identity, made once from the system's secure random source
// unless one is handed in; the grant ("save", "load", "retire"); the queue of retired grants
// still to be revoked at the service, oldest first, each grant once, at most 32 (a full queue
// drops its oldest); and the report notification setting with its grant. A file that cannot be
// read is set aside as "<name>.unreadable" and starts anew, with a warning.
//
// While notifications are on and the app runs, the console's first page is read with their grant
// every minute, and each report not seen before raises one desktop notification; a grant the
// console refuses turns them off. Activating one asks a bound app to "openBlackBox", or keeps
// the request for "takePendingOpen". Nothing is pushed while the app is closed: the platform's
// push service has no counterpart here.
//
// No token, secret or report text ever reaches a log line or an error.
class BlackBoxHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/black_box";
    // Names a 0600 file {"id", "secret"} whose identity the program answers in place of its own.
    static constexpr auto kIdentityVariable = "QUIL_CONSOLE_DEVICE_FILE";
    static constexpr auto kIdentityFile = "device-identity.json";
    static constexpr auto kGrantFile = "grant.json";
    static constexpr auto kRevocationsFile = "revocations.json";
    static constexpr auto kNotificationsFile = "notifications.json";
    static constexpr std::size_t kMostRevocations = 32;
    static constexpr Duration kReportCheckInterval = std::chrono::minutes(1);

    // Makes the console client that reads the report list, once per check.
    using ReportSource = std::function<std::unique_ptr<FilteredBlackBoxBackend>()>;
    // The console of the service the app is set up for, read when a check runs (after start-up
    // has installed the service's settings).
    static std::unique_ptr<FilteredBlackBoxBackend> serviceConsole();

    struct Setup {
        std::filesystem::path folder;
        // An identity handed in, read once when the handler is made; one that cannot be used
        // (missing, unreadable, open to others, malformed) is refused with a warning.
        std::optional<std::filesystem::path> identityFile;
        // Where notifications go; a disconnected bus has no notification service.
        QDBusConnection bus = QDBusConnection(QString());
        ReportSource reports = serviceConsole;
        Scheduler* scheduler = &SystemClock::instance();
    };

    // `endpoint` carries open requests to the app and must outlive this handler.
    BlackBoxHandler(NativeEndpoint& endpoint, Setup setup);
    ~BlackBoxHandler() override;

    // The program's handler: its files in `folder`, the identity named by QUIL_CONSOLE_DEVICE_FILE
    // when set, the session bus, and the console of the service the app is set up for.
    static std::unique_ptr<BlackBoxHandler> forApp(NativeEndpoint& endpoint, std::filesystem::path folder);

    QString channel() const override { return QString::fromLatin1(kChannel); }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

    // The mutable part, shared with checks and activations still under way.
    class State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace quil::host
