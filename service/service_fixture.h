#pragma once

#include "service/fault_plan.h"
#include "service/quil_service.h"
#include "service/service_clock.h"
#include "service/service_server.h"
#include "service/support_store.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quil::service {

// The stand-in service in the test's own process: https://localhost on a free port, a data
// folder of its own (removed afterwards unless the test gave one), a clock that moves only when
// the test advances it, fault switches per method and path, and a log of every request.
// It is the only way to arm a fault or to revoke a user.
class ServiceFixture {
public:
    struct Options {
        std::filesystem::path dataDir;  // empty: a temporary folder, removed with the fixture
        bool seed = true;
        int port = 0;
        // Where the update package lies; beside the test program when empty.
        std::filesystem::path updateFeed;
    };

    ServiceFixture() : ServiceFixture(Options{}) {}
    explicit ServiceFixture(Options options);
    ~ServiceFixture();
    ServiceFixture(const ServiceFixture&) = delete;
    ServiceFixture& operator=(const ServiceFixture&) = delete;

    int port() const { return m_service->port(); }
    std::string host() const { return QuilService::kHost; }
    std::string origin() const { return m_service->origin(); }
    const std::filesystem::path& dataDir() const { return m_dataDir; }
    std::filesystem::path caPath() const;
    std::string caPem() const;

    ManualServiceClock& clock() { return m_clock; }
    QuilService& service() { return *m_service; }

    // Invitation tokens: the renewed demo invitation (premium), or a fresh one of the operator's.
    std::string demoInvitationToken();
    std::string issueInvitationToken(bool premium = false);
    // "https://localhost:port/invite#<token>".
    std::string webLink(const std::string& token) const;

    // Redeems a fresh operator invitation in the store, as an activation would; the new user's id.
    std::string activateUser(bool premium = false);
    // A user's app-API token and subscription-link path ("/<token>/").
    std::string appToken(const std::string& userId) const;
    std::string subscriptionLinkPath(const std::string& userId) const;
    bool revoke(const std::string& userId);

    // The support console: its code, the demo device approved at seeding, approval of a device
    // that asked for it, and reports added as the service would store them.
    std::string consoleCode() const { return m_service->consoleCode(); }
    const ConsoleIdentity& demoConsoleDevice() const;
    bool approveConsoleDevice(const std::string& deviceId);
    // Stores the report; an empty id gets a fresh "f:" one. Answers the id.
    std::string addReport(SupportReport report);
    SupportStore& supportStore() { return m_service->supportStore(); }

    void arm(ServiceFault fault) { m_service->server().faults().arm(std::move(fault)); }
    void disarm() { m_service->server().faults().disarm(); }
    // Lets held answers go on; `hold` makes later holds wait again.
    void release() { m_service->server().faults().release(); }
    void hold() { m_service->server().faults().hold(); }
    std::vector<LoggedRequest> requests() const { return m_service->server().requests(); }

private:
    std::filesystem::path m_dataDir;
    bool m_ownsFolder = false;
    ManualServiceClock m_clock;
    std::unique_ptr<QuilService> m_service;
};

}  // namespace quil::service
