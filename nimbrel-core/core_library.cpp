/*
 * Owns the one running core: its engine, its server and, for the worker, the TLS identity and
 * client registry. Each public operation holds the same mutex, so a client is not added while a
 * setup or close is under way. Setup replaces a running core and hands over the new parts only
 * once the server has started. Errors come back as text, and an empty string means success.
 */
#include "nimbrel-core/core_library.h"

#include "nimbrel-core/client_registry.h"
#include "nimbrel-core/grpc_server_host.h"
#include "nimbrel-core/self_signed_identity.h"

namespace nimbrel {

CoreLibrary::CoreLibrary() = default;

CoreLibrary::~CoreLibrary() {
    close();
}

std::string CoreLibrary::setup(const SetupArguments& arguments) {
    // In-app mode needs a secret because CallerCheck admits everyone when it is empty; the worker
    // must not have one.
    const bool inApp = arguments.mode == kInAppMode && !arguments.secret.empty();
    const bool worker = arguments.mode == kWorkerMode && arguments.secret.empty();
    if (!inApp && !worker)
        return "unsupported setup mode";
    if (arguments.workingDir.empty())
        return "no working folder";

    std::lock_guard lock(m_mutex);
    // Bad arguments have returned by now and left the old core running. A failure after this line
    // leaves no core at all.
    closeLocked();
    auto engine = std::make_unique<CoreEngine>(
        CoreFolders{arguments.baseDir, arguments.workingDir, arguments.tempDir},
        worker ? CoreRole::Worker : CoreRole::InApp, FaultSwitches::fromEnvironment());
    std::unique_ptr<SelfSignedIdentity> identity;
    auto clients = std::make_shared<ClientRegistry>();
    std::optional<GrpcServerHost::Tls> tls;
    if (worker) {
        auto made = SelfSignedIdentity::generate(SelfSignedIdentity::Role::Server, "nimbrel-core");
        if (!made)
            return made.error();
        identity = std::make_unique<SelfSignedIdentity>(std::move(*made));
        tls.emplace(GrpcServerHost::Tls{*identity, clients});
    }
    // The worker gives its session folder as every folder; the helper checked the profile in it.
    auto scope = worker ? CallScope::worker(arguments.workingDir) : CallScope::inApp();
    auto server = GrpcServerHost::start(arguments.listenAddress, *engine, tls ? &*tls : nullptr,
                                        arguments.secret, std::move(scope));
    if (!server)
        return server.error();
    engine->log(LogLevel::Info, std::string("core serving on ") + arguments.listenAddress +
                                    (worker ? " (mutual TLS)" : " (plain text)"));
    // Moving the pointers keeps the engine and identity at the addresses the server was started
    // with.
    m_engine = std::move(engine);
    m_identity = std::move(identity);
    m_clients = std::move(clients);
    m_server = std::move(*server);
    return {};
}

std::string CoreLibrary::addClient(std::string_view pem) {
    std::lock_guard lock(m_mutex);
    // Only the worker has an identity, so an in-app core refuses clients here.
    if (!m_server || !m_identity)
        return "no TLS server is running";
    auto added = m_clients->add(pem);
    return added ? std::string{} : added.error();
}

std::optional<std::string> CoreLibrary::serverCertificate() const {
    std::lock_guard lock(m_mutex);
    if (!m_server || !m_identity)
        return std::nullopt;
    return m_identity->certificatePem();
}

void CoreLibrary::close() {
    std::lock_guard lock(m_mutex);
    closeLocked();
}

// Needs m_mutex held, and does nothing when no core is set up, so closing twice is harmless.
void CoreLibrary::closeLocked() {
    // The server goes first so that no call reaches an engine being torn down.
    if (m_server)
        m_server->shutdown();
    m_server.reset();
    if (m_engine)
        m_engine->stop();
    m_engine.reset();
    m_identity.reset();
    m_clients.reset();
}

}  // namespace nimbrel
