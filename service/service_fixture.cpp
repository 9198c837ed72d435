/*
 * Runs the whole service inside a test and gives the test shortcuts past its HTTP interface. The
 * constructor picks or makes the data folder, then starts the service on the fixture's manual
 * clock; the destructor undoes this in reverse. In between, the helpers act directly on the
 * service's stores and token maker, passing the manual clock's time wherever an operation is
 * dated. Failures to set up or activate are thrown, so a test stops there.
 */
#include "service/service_fixture.h"

#include "service/local_authority.h"
#include "service/service_codec.h"
#include "service/service_store.h"
#include "service/service_tokens.h"

#include <cstdlib>
#include <stdexcept>

namespace quil::service {

namespace {

std::filesystem::path temporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quil-service-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("service fixture: cannot make a temporary folder");
    }
    return pattern;
}

}  // namespace

ServiceFixture::ServiceFixture(Options options) : m_dataDir(options.dataDir) {
    if (m_dataDir.empty()) {
        m_dataDir = temporaryFolder();
        // Marks the folder for removal; a folder given by the test is left alone.
        m_ownsFolder = true;
    }
    // The service gets a pointer to m_clock, which is declared before m_service and so is
    // destroyed after it.
    auto started = QuilService::start({.dataDir = m_dataDir,
                                       .port = options.port,
                                       .seed = options.seed,
                                       .clock = &m_clock,
                                       .echo = ServiceLog::Echo::fileOnly,
                                       .updateFeed = options.updateFeed});
    if (!started) {
        throw std::runtime_error("service fixture: " + started.error().message);
    }
    m_service = std::move(*started);
    m_service->server().keepRequests(true);
}

ServiceFixture::~ServiceFixture() {
    // The service goes first, so that it is gone before its files are removed.
    m_service.reset();
    if (m_ownsFolder) {
        // With an error code remove_all reports a failed removal instead of throwing, which would
        // end the program from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_dataDir, ignored);
    }
}

std::filesystem::path ServiceFixture::caPath() const {
    return m_service->authority().caPath();
}

std::string ServiceFixture::caPem() const {
    return m_service->authority().caPem();
}

std::string ServiceFixture::demoInvitationToken() {
    return m_service->tokens().invitationToken(m_service->store().renewDemoInvitation(m_clock.now()).id);
}

std::string ServiceFixture::issueInvitationToken(bool premium) {
    return m_service->tokens().invitationToken(m_service->store().issueInvitation(premium, m_clock.now()).id);
}

std::string ServiceFixture::webLink(const std::string& token) const {
    return origin() + "/invite#" + token;
}

std::string ServiceFixture::activateUser(bool premium) {
    const auto invitation = m_service->store().issueInvitation(premium, m_clock.now());
    // The fifth value is the hex SHA-256 of random bytes that are then dropped, so no caller can
    // present the original. Fresh values on each call keep one activation distinct from the next.
    const ClaimRequest claim{invitation.id, "Тестовый пользователь", true, codec::randomId(),
                             codec::hex(codec::sha256(codec::randomBytes(32))), R"({"platform":"macos"})"};
    const auto user = m_service->store().activate(claim, m_clock.now());
    if (!user) {
        throw std::runtime_error("service fixture: activation refused");
    }
    return user->id;
}

std::string ServiceFixture::appToken(const std::string& userId) const {
    return m_service->tokens().appToken(userId);
}

std::string ServiceFixture::subscriptionLinkPath(const std::string& userId) const {
    std::string path = "/";
    path += m_service->tokens().linkToken(userId);
    path += '/';
    return path;
}

bool ServiceFixture::revoke(const std::string& userId) {
    return m_service->store().revokeUser(userId, m_clock.now());
}

const ConsoleIdentity& ServiceFixture::demoConsoleDevice() const {
    if (!m_service->demoConsoleDevice()) {
        // The reference returned below points into the service, so it must not be kept beyond the
        // fixture.
        throw std::logic_error("service fixture: the demo console device is made only when seeding");
    }
    return *m_service->demoConsoleDevice();
}

bool ServiceFixture::approveConsoleDevice(const std::string& deviceId) {
    return m_service->supportStore().approveRequestedDevice(deviceId, m_clock.now());
}

std::string ServiceFixture::addReport(SupportReport report) {
    // The report is a copy, so the caller's own stays without an id and must use the returned one.
    if (report.id.empty()) {
        report.id = m_service->supportStore().freshReportId("f:");
    }
    m_service->supportStore().addReport(report);
    return report.id;
}

}  // namespace quil::service
