#pragma once

#include "service/console_device.h"
#include "service/service_clock.h"
#include "service/service_log.h"
#include "service/subscription_document.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quil::service {

class AccessApi;
class ConsoleApi;
class LocalAuthority;
class ServiceServer;
class ServiceStore;
class ServiceTokens;
class SubscriptionApi;
class SupportApi;
class SupportStore;
class UploadAllowance;
struct InvitationRecord;

// The whole stand-in: its data folder (made 0700 at first start with the local CA, the token key,
// the two databases and the log), the listener on 127.0.0.1 with every endpoint and the outside
// hosts, and "endpoint.json" (origin and CA path) written once it listens. The program and the
// tests' fixture both run one.
class QuilService {
public:
    struct Options {
        std::filesystem::path dataDir;
        int port = 0;          // 0 picks a free port
        // Fill an empty store with the demo invitation and the demo reports, and approve the
        // demo console device.
        bool seed = false;
        const ServiceClock* clock = nullptr;  // the system clock when none
        ServiceLog::Echo echo = ServiceLog::Echo::console;
        // The update package and its signature; "update-feed" beside the program when empty.
        std::filesystem::path updateFeed;
    };
    enum class Failure { folder, portBusy, other };
    struct StartFailure {
        Failure kind;
        std::string message;
    };

    static constexpr const char* kHost = "localhost";
    // What uploads may keep in all: events, measurements, reports and transport observations.
    // The app's own uploads come to a few kilobytes a day; one local user at its allowances'
    // full rate needs some fifteen hours to reach it, and then the service refuses rather than
    // fill the disk.
    static constexpr std::size_t kUploadTotal = 64 * 1024 * 1024;

    [[nodiscard]] static std::expected<std::unique_ptr<QuilService>, StartFailure> start(Options options);
    ~QuilService();

    int port() const { return m_origin.port; }
    // "https://localhost:port".
    std::string origin() const;
    const std::filesystem::path& dataDir() const { return m_dataDir; }
    const LocalAuthority& authority() const { return *m_authority; }
    ServiceStore& store() { return *m_store; }
    SupportStore& supportStore() { return *m_support; }
    // The console's four-digit code, and the demo device approved when seeding.
    std::string consoleCode() const;
    const std::optional<ConsoleIdentity>& demoConsoleDevice() const { return m_demoDevice; }
    const ServiceTokens& tokens() const { return *m_tokens; }
    ServiceServer& server() { return *m_server; }
    const ServiceClock& clock() const { return *m_clock; }

    // The web and app forms of an invitation's link.
    std::string webLink(const InvitationRecord& invitation) const;
    std::string appLink(const InvitationRecord& invitation) const;

    // Ends the listener; the store stays readable until destruction.
    void stop();

private:
    QuilService() = default;
    [[nodiscard]] std::expected<void, std::string> seed();

    std::filesystem::path m_dataDir;
    SystemServiceClock m_systemClock;
    const ServiceClock* m_clock = nullptr;
    ServiceOrigin m_origin{kHost, 0};
    std::unique_ptr<ServiceLog> m_log;
    std::unique_ptr<LocalAuthority> m_authority;
    std::unique_ptr<ServiceTokens> m_tokens;
    std::unique_ptr<ServiceStore> m_store;
    std::unique_ptr<SupportStore> m_support;
    std::unique_ptr<UploadAllowance> m_uploads;
    std::optional<ConsoleIdentity> m_demoDevice;
    std::unique_ptr<AccessApi> m_access;
    std::unique_ptr<SubscriptionApi> m_subscriptions;
    std::unique_ptr<SupportApi> m_supportApi;
    std::unique_ptr<ConsoleApi> m_console;
    std::unique_ptr<ServiceServer> m_server;
    bool m_stopped = false;
};

}  // namespace quil::service
