/*
 * Builds the whole service in dependency order, runs it and takes it down. Starting prepares the
 * folder, opens the keys and databases, optionally seeds them, registers all routes and only then
 * listens and publishes the endpoint file. A failure on the way returns a kind and a message, and
 * the partly built object is destroyed. Stopping ends the listener and removes the endpoint file,
 * while the stores stay open until destruction.
 */
#include "service/quil_service.h"

#include "service/access_api.h"
#include "service/console_api.h"
#include "service/local_authority.h"
#include "service/outside_hosts.h"
#include "service/private_files.h"
#include "service/release_policy.h"
#include "service/service_codec.h"
#include "service/service_server.h"
#include "service/service_store.h"
#include "service/service_tokens.h"
#include "service/subscription_api.h"
#include "service/support_api.h"
#include "service/support_reports.h"
#include "service/support_store.h"
#include "service/update_feed.h"
#include "service/upload_allowance.h"

namespace quil::service {

namespace {

// Mode 0600, for the endpoint file.
constexpr auto kPrivate = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Gives setup errors from the folder, keys, databases and seeding one kind, so a caller can tell
// them from a listening failure.
std::unexpected<QuilService::StartFailure> folderFailure(std::string message) {
    return std::unexpected(QuilService::StartFailure{QuilService::Failure::folder, std::move(message)});
}

}  // namespace

std::expected<std::unique_ptr<QuilService>, QuilService::StartFailure> QuilService::start(Options options) {
    // The constructor is private, so make_unique cannot reach it. Early returns below destroy this
    // object, and its stop() does nothing while there is no server.
    std::unique_ptr<QuilService> service(new QuilService());
    service->m_dataDir = options.dataDir;
    // The fallback clock is a member of the heap object, so the pointer stays valid when the
    // unique_ptr is moved to the caller. A clock passed in must outlive the service.
    service->m_clock = options.clock != nullptr ? options.clock : &service->m_systemClock;
    if (auto prepared = private_files::prepareFolder(options.dataDir); !prepared) {
        return folderFailure(prepared.error());
    }
    // A reader waiting for this file must not take the last run's for this one's.
    const auto endpoint = options.dataDir / "endpoint.json";
    std::error_code ignored;
    // The error is dropped because the file is normally absent after an orderly stop.
    std::filesystem::remove(endpoint, ignored);
    service->m_log = std::make_unique<ServiceLog>(options.dataDir / "service.log", options.echo);

    auto authority = LocalAuthority::loadOrCreate(options.dataDir);
    if (!authority) {
        return folderFailure(authority.error());
    }
    service->m_authority = std::make_unique<LocalAuthority>(std::move(*authority));
    auto key = TokenKey::loadOrCreate(options.dataDir);
    if (!key) {
        return folderFailure(key.error());
    }
    service->m_tokens = std::make_unique<ServiceTokens>(std::move(*key));
    auto store = ServiceStore::open(options.dataDir / "service.sqlite");
    if (!store) {
        return folderFailure(store.error());
    }
    service->m_store = std::move(*store);
    auto support = SupportStore::open(options.dataDir / "support.sqlite");
    if (!support) {
        return folderFailure(support.error());
    }
    service->m_support = std::move(*support);
    // Seeding needs both stores, the clock and the log, and it ends before the listener starts, so
    // no request meets a half-seeded store.
    if (options.seed) {
        if (auto seeded = service->seed(); !seeded) {
            return folderFailure(seeded.error());
        }
    }

    // The amount already kept is counted from both databases, after seeding, so a restart does not
    // forget it: 20 MiB in one and 4 MiB in the other are passed as 24 MiB beside the 64 MiB
    // total.
    service->m_uploads = std::make_unique<UploadAllowance>(
        *service->m_clock, kUploadTotal,
        service->m_support->uploadedBytes() + service->m_store->observationBytes());
    const ServiceContext context{*service->m_store, *service->m_tokens, *service->m_clock,
                                 service->m_origin, *service->m_log,    *service->m_uploads};
    // The header declares the server after the API objects, so it is destroyed before them and its
    // routes do not outlive the objects that added them.
    service->m_server =
        std::make_unique<ServiceServer>(*service->m_authority, *service->m_clock, *service->m_log);
    service->m_access = std::make_unique<AccessApi>(context);
    service->m_access->addRoutes(*service->m_server);
    service->m_subscriptions = std::make_unique<SubscriptionApi>(context);
    service->m_subscriptions->addRoutes(*service->m_server);
    release_policy::addRoutes(*service->m_server);
    // An empty option selects the default folder.
    update_feed::addRoutes(*service->m_server,
                           update_feed::load(options.updateFeed.empty() ? update_feed::defaultFolder() : options.updateFeed),
                           *service->m_log);
    service->m_supportApi = std::make_unique<SupportApi>(context, *service->m_support);
    service->m_supportApi->addRoutes(*service->m_server);
    service->m_console = std::make_unique<ConsoleApi>(context, *service->m_support);
    service->m_console->addRoutes(*service->m_server);
    outside_hosts::addRoutes(*service->m_server, *service->m_clock);

    // Listening comes after the last addRoutes call, so the first request already finds every
    // route.
    const auto port = service->m_server->listen(options.port);
    if (!port) {
        const bool busy = port.error() == ServiceServer::BindFailure::portBusy;
        return std::unexpected(StartFailure{busy ? Failure::portBusy : Failure::other,
                                            busy ? "port " + std::to_string(options.port) + " is in use"
                                                 : std::string("cannot listen on 127.0.0.1")});
    }
    // With option port 0 the real number is known only now, and it must be stored before origin()
    // is called below.
    service->m_origin.port = *port;
    // The CA path is made absolute because a reader of the file may run in another working
    // directory.
    const Json published{{"origin", service->origin()},
                         {"ca", std::filesystem::absolute(service->m_authority->caPath()).string()}};
    // Written only once the port is open, so finding the file means the service was listening. If
    // it cannot be written, the listener is closed again and the start fails.
    if (auto written = private_files::write(endpoint, published.dump(2) + "\n", kPrivate); !written) {
        service->stop();
        return folderFailure(written.error());
    }
    service->m_log->info("listening on " + service->origin());
    return service;
}

QuilService::~QuilService() {
    stop();
}

// Runs at every start with the seed option. The log lines appear only when the stores report that
// they added something.
std::expected<void, std::string> QuilService::seed() {
    const ServiceTime now = m_clock->now();
    if (m_store->seedIfEmpty(now)) {
        m_log->info("seeded the store with the demo invitation");
    }
    if (m_support->seedReportsOnce(support_reports::seeded(now))) {
        m_log->info("seeded the demo support reports");
    }
    auto device = console_device::loadOrCreate(m_dataDir);
    if (!device) {
        return std::unexpected(device.error());
    }
    // The support store receives the SHA-256 of the secret as hex text, not the secret. This has
    // to come before the move below, which empties the device.
    m_support->approveConsoleDevice(device->id, codec::hex(codec::sha256(device->secret)), now);
    m_demoDevice = std::move(*device);
    return {};
}

std::string QuilService::consoleCode() const {
    return m_tokens->consoleCode();
}

std::string QuilService::origin() const {
    return "https://" + m_origin.host + ":" + std::to_string(m_origin.port);
}

// The token follows "#", and browsers keep that part of an address out of the request they send.
std::string QuilService::webLink(const InvitationRecord& invitation) const {
    return webOrigin(m_origin) + "/invite#" + m_tokens->invitationToken(invitation.id);
}

// Carries the same invitation token as the web link, under the app's own scheme.
std::string QuilService::appLink(const InvitationRecord& invitation) const {
    return "quilvpn://activate#" + m_tokens->invitationToken(invitation.id);
}

void QuilService::stop() {
    // No server means the start failed early and there is nothing to end. The flag makes a second
    // call harmless, such as the destructor's after an explicit stop.
    if (m_server && !m_stopped) {
        m_stopped = true;
        m_server->stop();
        if (m_log) {
            m_log->info("stopped");
        }
        std::error_code ignored;
        // Removed after the listener has ended, so later readers are not sent to a closed port.
        std::filesystem::remove(m_dataDir / "endpoint.json", ignored);
    }
}

}  // namespace quil::service
