/*
 * Runs the tunnel in a separate worker core that the helper starts and stops, while the foreground
 * core stays in this process. A connection goes through registration, "prepare", a hello over
 * mutual TLS, Start and then network activation; only after the hello does the background client
 * move to the worker. The channel, the helper's path and the may-run flag together record what
 * might still need a shutdown, and they are cleared together once the helper confirms it or its
 * session ends. Coroutines hold a shared reference to the object, whereas stored callbacks hold
 * weak ones.
 */
#include "app/nimbrelcore/core_interface_mac_os.h"

#include "app/core/async/spawn.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/platform_exception.h"
#include "app/nimbrelcore/core_rpc_factory.h"
#include "app/nimbrelcore/grpc/pinned_tls_credentials.h"
#include "app/nimbrelcore/mac_client_identity.h"
#include "app/nimbrelcore/mac_worker_lifecycle.h"
#include "app/nimbrelcore/nimbrel_core_loader.h"
#include "app/nimbrelcore/worker_endpoint.h"

#include <QFile>

namespace quil {

namespace {

const Logger& logger() {
    return Logger::forClass(typeid(CoreInterfaceMacOS), LoggerGroup::infrastructure);
}

// The type is checked first because `get<bool>` throws on other types; null, 1 and "true" all
// count as false.
bool isTrue(const nlohmann::ordered_json& value) {
    return value.is_boolean() && value.get<bool>();
}

// The profile exactly as it is on disk. Read with a bound rather than trusting an earlier size,
// so a file that grows meanwhile is still refused instead of sent.
nlohmann::ordered_json::binary_t readProfile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileSystemException(QStringLiteral("Cannot read the profile"), path, std::nullopt);
    }
    if (static_cast<std::uint64_t>(file.size()) > CoreInterfaceMacOS::kMaxProfileBytes) {
        throw FormatException(QStringLiteral("Profile too large"));
    }
    // Asks for one byte beyond the limit, so an oversized file shows itself: 2,097,152 bytes pass,
    // 2,097,153 are refused.
    const QByteArray bytes =
        file.read(static_cast<qint64>(CoreInterfaceMacOS::kMaxProfileBytes) + 1);
    if (static_cast<std::uint64_t>(bytes.size()) > CoreInterfaceMacOS::kMaxProfileBytes) {
        throw FormatException(QStringLiteral("Profile too large"));
    }
    // A binary value carries the bytes untouched, where a JSON string would have to be valid
    // UTF-8.
    return nlohmann::ordered_json::binary_t(
        std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A missing or empty platform message falls back to the fixed text, so the result is not empty.
QString platformMessageOf(const PlatformException& error) {
    const auto& message = error.platformMessage();
    return message && !message->isEmpty() ? *message
                                          : QString::fromLatin1(CoreInterfaceMacOS::kNetworkNotPrepared);
}

}  // namespace

CoreInterfaceMacOS::CoreInterfaceMacOS(BinaryMessenger& messenger, Clock& clock,
                                       Scheduler& scheduler, NimbrelCoreLoader& loader,
                                       CoreRpcFactory& rpc)
    : CoreInterfaceDesktop(loader, rpc),
      m_clock(clock),
      m_scheduler(scheduler),
      m_helper(QString::fromLatin1(kHelperChannel), messenger, scheduler) {}

CoreInterfaceMacOS::~CoreInterfaceMacOS() {
    if (m_handlerInstalled) {
        m_helper.setHandler({});
    }
}

// Built on first use because `shared_from_this` cannot work in the constructor. The callbacks hold
// weak references: this object owns the lifecycle, and strong ones would form a cycle that keeps
// both alive.
MacWorkerLifecycle& CoreInterfaceMacOS::lifecycle() {
    if (!m_lifecycle) {
        std::weak_ptr<CoreInterfaceMacOS> weak =
            std::static_pointer_cast<CoreInterfaceMacOS>(shared_from_this());
        m_lifecycle = std::make_shared<MacWorkerLifecycle>(
            [weak]() -> QCoro::Task<bool> {
                auto self = weak.lock();
                if (!self) {
                    // Throws rather than returning a value, since true would claim a confirmed
                    // shutdown.
                    throw StateError(QStringLiteral("Core interface is gone"));
                }
                return self->stop();
            },
            [weak](const CoreStatus& status) {
                if (auto self = weak.lock()) {
                    self->m_nativeStatus.add(status);
                }
            },
            []() {
                logger().warning(QStringLiteral(
                    "Mac helper did not confirm network cleanup; keeping Disconnecting"));
            },
            [weak]() {
                logger().warning(QStringLiteral(
                    "Mac helper connection ended without a confirmed shutdown; its session is over"));
                if (auto self = weak.lock()) {
                    // This calls back into the lifecycle, as `forgetWorker` ends with `cleared()`
                    // on it.
                    self->forgetWorker();
                }
            },
            m_clock, m_scheduler);
    }
    return *m_lifecycle;
}

QCoro::Task<nlohmann::ordered_json> CoreInterfaceMacOS::callHelper(
    const char* method, Duration timeout, nlohmann::ordered_json arguments) {
    // Calls are made before they are awaited throughout: g++ 12 mishandles temporaries inside a
    // co_await expression.
    auto call = m_helper.invoke(QString::fromLatin1(method), std::move(arguments), timeout);
    co_return co_await std::move(call);
}

QCoro::Task<QString> CoreInterfaceMacOS::setup(Directories directories, bool /*debug*/) {
    auto self = std::static_pointer_cast<CoreInterfaceMacOS>(shared_from_this());
    // Installed once, before the first wait, so helper events can arrive while the foreground is
    // still being set up; later setups keep the same handler.
    if (!m_handlerInstalled) {
        std::weak_ptr<CoreInterfaceMacOS> weak = self;
        m_helper.setHandler([weak](MethodCall call) { return handleIncoming(weak, std::move(call)); });
        m_handlerInstalled = true;
    }
    // The qualified name bypasses virtual dispatch; a plain `setup` would call this override again
    // without end.
    auto foreground = self->CoreInterfaceDesktop::setup(std::move(directories), false);
    const QString text = co_await std::move(foreground);
    // Without a worker the background slot follows the foreground one, even when this attempt
    // failed but an earlier client exists.
    if (!self->hasWorkerChannel() && self->fgClient()) {
        self->setBgClient(self->fgClient());
    }
    co_return text;
}

// Static, so nothing touches the object before the weak reference is locked. Every call is
// answered with null, including unknown methods and a "workerExited" whose argument is not a
// string.
QCoro::Task<nlohmann::ordered_json> CoreInterfaceMacOS::handleIncoming(
    std::weak_ptr<CoreInterfaceMacOS> weak, MethodCall call) {
    auto self = weak.lock();
    if (!self) {
        co_return nlohmann::ordered_json();
    }
    auto& lifecycle = self->lifecycle();
    // The native side is answered at once; the recovery runs on its own and may take seconds.
    if (call.method == QStringLiteral("helperLost")) {
        // A prepare still waiting may already travel on a new connection; its own reply decides.
        if (!self->m_preparing && !self->hasWorkerChannel()) {
            self->m_workerMayRun = false;
        }
        // Started after the flag is settled, so a `stop()` made by the recovery sees the new
        // value.
        spawn(lifecycle.helperLost());
    } else if (call.method == QStringLiteral("workerExited") && call.arguments.is_string()) {
        spawn(lifecycle.workerExited(
            QString::fromStdString(call.arguments.get<std::string>())));
    }
    co_return nlohmann::ordered_json();
}

// Allows one worker at a time and reports a held channel or a missing approval as a stopped
// status. Other failures surface as exceptions, and from "prepare" onwards they leave the may-run
// flag set so that `stop()` still asks the helper.
QCoro::Task<CoreStatus> CoreInterfaceMacOS::setupBackground(QString profilePath) {
    auto self = std::static_pointer_cast<CoreInterfaceMacOS>(shared_from_this());
    if (self->hasWorkerChannel()) {
        co_return CoreStatus::stopped(CoreAlert::createService,
                                      QStringLiteral("Previous worker has not stopped"));
    }
    auto registerCall = self->callHelper("register", kRegisterTimeout);
    const auto registration = co_await std::move(registerCall);
    // Only an object with a boolean true counts: {"approved": 1} or a null reply leads to the
    // approval page.
    const bool approved = registration.is_object() && registration.contains("approved") &&
                          isTrue(registration.at("approved"));
    if (!approved) {
        auto approvalCall = self->callHelper("openApproval", kOpenApprovalTimeout);
        co_await std::move(approvalCall);
        co_return CoreStatus::stopped(CoreAlert::requestVPNPermission,
                                      QString::fromUtf8(kApprovalMessage));
    }
    // Read before the flag is set, so an unreadable or oversized profile throws without leaving
    // anything to shut down.
    auto profile = readProfile(profilePath);
    // Only the certificate goes to the helper; the identity stays here and is combined below with
    // the certificate that comes back.
    const MacClientIdentity identity = MacClientIdentity::generate(self->m_clock.now());
    nlohmann::ordered_json arguments = {{"certificate", identity.certificate()},
                                        {"config", std::move(profile)}};
    // Set before the call, because a "prepare" that times out may still have started a worker.
    self->m_workerMayRun = true;
    self->m_preparing = true;
    nlohmann::ordered_json reply;
    try {
        auto prepareCall = self->callHelper("prepare", kPrepareTimeout, std::move(arguments));
        reply = co_await std::move(prepareCall);
    } catch (...) {
        // Clears only the waiting mark; the may-run flag stays set, since a failed call does not
        // prove that no worker exists.
        self->m_preparing = false;
        throw;
    }
    self->m_preparing = false;
    const WorkerEndpoint endpoint = WorkerEndpoint::fromPrepareReply(reply);
    const PinnedTlsCredentials credentials = identity.trust(endpoint.certificate);

    auto channel = self->rpc().mutualTlsChannel(endpoint.port, credentials);
    self->m_workerChannel = channel;
    self->m_configPath = QString::fromStdString(endpoint.configPath);
    self->lifecycle().setCurrentSessionId(QString::fromStdString(endpoint.sessionId));

    // A failed hello leaves the worker fields set: the worker may exist, and only a confirmed
    // stop may forget it.
    auto hello = self->rpc().helloClient(channel);
    auto helloCall = hello->hello(kWorkerHelloDeadline);
    co_await std::move(helloCall);
    // Switched only after the hello succeeded; until then background calls keep going to the
    // previous client.
    self->setBgClient(self->rpc().coreClient(channel));
    co_return CoreStatus::started();
}

QCoro::Task<ncore::CoreInfoResponse> CoreInterfaceMacOS::startCore(ncore::StartRequest request) {
    auto self = std::static_pointer_cast<CoreInterfaceMacOS>(shared_from_this());
    if (!self->m_workerChannel || !self->m_configPath) {
        throw StateError(QStringLiteral("Helper not prepared"));
    }
    ncore::StartRequest copy;
    copy.ParseFromString(request.SerializeAsString());
    // The worker is given the helper's path in place of the caller's, and any inline content is
    // dropped so that the path is the one source of the configuration.
    copy.set_configpath(self->m_configPath->toStdString());
    copy.clear_configcontent();
    auto startCall = self->CoreInterface::startCore(std::move(copy));
    auto reply = co_await std::move(startCall);
    // Only STARTED with an EMPTY message type goes on to the network; any other reply returns
    // unchanged, without a helper call.
    if (reply.corestate() != ncore::STARTED || reply.messagetype() != ncore::EMPTY) {
        co_return reply;
    }
    auto activation = activateNetwork(self, std::move(reply));
    co_return co_await std::move(activation);
}

// Has three outcomes: true from the helper passes the core's reply through, a platform error
// becomes a STOPPED reply carrying its message, and any other answer throws. The worker is not
// shut down here, so its channel and path stay set for a later `stop()`.
QCoro::Task<ncore::CoreInfoResponse> CoreInterfaceMacOS::activateNetwork(
    std::shared_ptr<CoreInterfaceMacOS> self, ncore::CoreInfoResponse started) {
    std::optional<QString> platformFailure;
    bool activated = false;
    try {
        auto call = self->callHelper("activateNetwork", kActivateNetworkTimeout);
        activated = isTrue(co_await std::move(call));
    } catch (const PlatformException& error) {
        platformFailure = platformMessageOf(error);
    }
    if (platformFailure) {
        logger().warning(QStringLiteral("Mac tunnel network failed: ") + *platformFailure);
        ncore::CoreInfoResponse stopped;
        stopped.set_corestate(ncore::STOPPED);
        stopped.set_messagetype(ncore::START_SERVICE);
        stopped.set_message(platformFailure->toStdString());
        co_return stopped;
    }
    if (!activated) {
        throw StateError(QString::fromLatin1(kNetworkNotPrepared));
    }
    logger().info(QStringLiteral("Mac tunnel verified: interface, routes and temporary DNS ready"));
    co_return started;
}

QCoro::Task<bool> CoreInterfaceMacOS::stop() {
    auto self = std::static_pointer_cast<CoreInterfaceMacOS>(shared_from_this());
    // A shutdown already in flight is checked first, so a late caller waits for its result instead
    // of returning early.
    if (!m_pendingStop.isPending() && !m_workerMayRun && !hasWorkerChannel()) {
        co_return true;
    }
    auto run = m_pendingStop.join([self]() { return shutdownWorker(self); });
    co_return co_await run;
}

// Takes the shared reference as a parameter, so the coroutine frame itself keeps the object alive
// until the helper answers.
QCoro::Task<bool> CoreInterfaceMacOS::shutdownWorker(std::shared_ptr<CoreInterfaceMacOS> self) {
    auto call = self->callHelper("shutdown", kShutdownTimeout);
    const auto reply = co_await std::move(call);
    // An unconfirmed shutdown keeps all worker state, so the next `stop()` asks again and a new
    // preparation is refused while the channel is held.
    if (!isTrue(reply)) {
        co_return false;
    }
    // Done before true is returned, so a caller that sees success can prepare a new worker at
    // once.
    self->forgetWorker();
    co_return true;
}

void CoreInterfaceMacOS::forgetWorker() {
    // Dropping the last reference closes the channel; streams still on it end with it.
    m_workerChannel.reset();
    m_configPath.reset();
    m_workerMayRun = false;
    lifecycle().cleared();
    // Returns to the single-channel state; a slot that was never set stays unset.
    if (bgClient()) {
        setBgClient(fgClient());
    }
}

std::shared_ptr<CoreInterfaceMacOS> getCoreInterface(BinaryMessenger& messenger) {
    // Static because the interface keeps only a reference to it, and the factory has to outlive
    // that interface.
    static CoreRpcFactory rpc;
    return std::make_shared<CoreInterfaceMacOS>(messenger, SystemClock::instance(),
                                                SystemClock::instance(),
                                                NimbrelCoreLoader::shared(), rpc);
}

}  // namespace quil
