/*
 * Drives a core through a foreground and a worker gRPC client: it sets the foreground up, starts
 * and stops the worker, passes on options and parse requests, and merges state reports into one
 * status stream. Overlapping set-ups share one run. A start is refused while a stop is pending,
 * whereas a stop waits for a running start, and both work between beginOperation and
 * closeOperation of the CoreLink. The start, the stop and the listeners share m_workerStopped;
 * while it is set, worker status reports are dropped. Stream callbacks hold weak pointers, so a
 * listener does not keep the service alive.
 */
#include "app/nimbrelcore/nimbrel_core_service.h"

#include "app/core/async/main_thread.h"
#include "app/core/async/timing.h"
#include "app/core/directories/app_directories.h"
#include "app/core/events/app_log.h"
#include "app/core/models/vpn_operation_failure.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/preferences/debug_mode_notifier.h"
#include "app/core/utils/reconnecting_stream.h"
#include "app/features/config_option/data/config_options.h"
#include "app/nimbrelcore/core_restart_signal.h"
#include "app/nimbrelcore/effective_dns_options.h"
#include "app/nimbrelcore/grpc/grpc_error.h"

#include <google/protobuf/util/json_util.h>

namespace quil {

namespace {

const QString kStartInProgress = QStringLiteral("VPN start already in progress");
const QString kStopInProgress = QStringLiteral("VPN stop already in progress");
const QString kStoppedDuringStartup = QStringLiteral("Native VPN service stopped during startup");
const QString kNotConfirmed = QStringLiteral("Core did not confirm shutdown");
const QString kNoTimelyAnswer = QStringLiteral("VPN configuration service did not respond in time");
const QString kModePreparationFailed = QStringLiteral("Mode preparation failed");
const QString kPrepareModeFailed = QStringLiteral("Failed to prepare VPN mode");

bool isStopState(const CoreStatus& status) {
    return status.as<CoreStopped>() != nullptr || status.as<CoreStopping>() != nullptr;
}

// Maps the configured level to the one asked of the core, with panic sharing FATAL. The switch has
// no default, so the return after it covers a value outside the enumeration.
ncore::LogLevel requestLevel(CoreLogLevel level) {
    switch (level) {
    case CoreLogLevel::trace: return ncore::TRACE;
    case CoreLogLevel::debug: return ncore::DEBUG;
    case CoreLogLevel::info: return ncore::INFO;
    case CoreLogLevel::warn: return ncore::WARNING;
    case CoreLogLevel::error: return ncore::ERROR;
    case CoreLogLevel::fatal:
    case CoreLogLevel::panic: return ncore::FATAL;
    }
    return ncore::WARNING;
}

// Maps the level of an arriving message to the app's own scale, which has one error level for both
// ERROR and FATAL. Levels without a case of their own are logged as info.
LogLevel appLevel(ncore::LogLevel level) {
    switch (level) {
    case ncore::DEBUG: return LogLevel::debug;
    case ncore::INFO: return LogLevel::info;
    case ncore::WARNING: return LogLevel::warning;
    case ncore::ERROR:
    case ncore::FATAL: return LogLevel::error;
    default: return LogLevel::info;
    }
}

QString messageTypeName(ncore::MessageType type) {
    return QString::fromStdString(ncore::MessageType_Name(type));
}

void recordFailure(const QString& action, const ErrorPtr& error, const StackTrace& stack) {
    AppLog::record(AppEvent::operationFailed, {.action = action, .error = error, .stack = stack});
}

// The cause is wrapped to mark the coreStop stage, but the trace passed on is that of the original
// error, so the record points to where the stop failed and not to this helper.
void recordStopFailure(const ErrorPtr& error) {
    const auto failure = ErrorPtr::make(VpnOperationFailure(VpnOperationStage::coreStop, error));
    recordFailure(QStringLiteral("disconnect"), failure, error->trace());
}

}  // namespace

// Instances must be owned by a shared_ptr from the outset: the methods call shared_from_this,
// which throws bad_weak_ptr on an object without such an owner.
std::shared_ptr<NimbrelCoreService> NimbrelCoreService::create(CellRef ref,
                                                               std::shared_ptr<CoreLink> core) {
    return std::shared_ptr<NimbrelCoreService>(new NimbrelCoreService(ref, std::move(core)));
}

NimbrelCoreService::NimbrelCoreService(CellRef ref, std::shared_ptr<CoreLink> core)
    : m_ref(ref), m_core(std::move(core)), m_scheduler(ref.scheduler()) {}

// ---- Foreground set-up ----

QCoro::Task<void> NimbrelCoreService::init() {
    // Keeps the service alive while the coroutine is suspended, since the caller may drop its last
    // reference in the meantime. The other coroutines here do the same.
    auto self = shared_from_this();
    const SetupFuture setup = queueForegroundSetup();
    const TextResult result = co_await setup;
    if (!result) {
        logger().error(result.error());
        // emitStatus and not publish: watchers see stopped, while m_status keeps the value it had.
        emitStatus(CoreStatus::stopped());
        co_return;
    }
    // A set-up that several callers shared is announced once.
    if (m_announcedSetup != setup.state()) {
        // Overlapping callers hold futures with the same state, so recording it here makes the
        // second of two waiting init calls skip the restart signal.
        m_announcedSetup = setup.state();
        logger().info(QStringLiteral("Nimbrel-core setup done"));
        bumpRestartSignal();
    }
}

QCoro::Task<NimbrelCoreService::TextResult> NimbrelCoreService::setup() {
    auto self = shared_from_this();
    co_return co_await queueForegroundSetup();
}

// While a set-up is pending, callers get its future and no second run is queued. Once it is ready,
// the next call queues a fresh set-up, which is what the recovery paths further down rely on.
NimbrelCoreService::SetupFuture NimbrelCoreService::queueForegroundSetup() {
    if (m_pendingSetup && !m_pendingSetup->isReady()) {
        return *m_pendingSetup;
    }
    auto self = shared_from_this();
    // The job owns the service until the chain has run it, so a queued set-up still finds its
    // object.
    std::function<QCoro::Task<TextResult>()> job = [self]() { return self->setupForeground(); };
    // The chain runs set-ups one after another; a failed one fails only its own callers.
    auto future = SetupFuture::fromTask(m_foregroundChain.run<TextResult>(std::move(job)));
    m_pendingSetup = future;
    std::weak_ptr<NimbrelCoreService> weak = self;
    // Clears the slot only if it still holds this very future; a newer set-up may have taken its
    // place, and clearing that one would let the next caller queue a duplicate. The pointer is
    // weak because the service stores the future and the future stores this callback, which would
    // otherwise form a cycle.
    future.then([weak, state = future.state()]() {
        if (auto live = weak.lock(); live && live->m_pendingSetup && live->m_pendingSetup->state() == state) {
            live->m_pendingSetup.reset();
        }
    });
    return future;
}

QCoro::Task<NimbrelCoreService::TextResult> NimbrelCoreService::setupForeground() {
    auto self = shared_from_this();
    ErrorPtr error;
    try {
        const auto directories = m_ref.read(appDirectoriesProvider);
        if (!directories.hasValue()) {
            throw StateError(QStringLiteral("App directories are not loaded"));
        }
        const bool debug = m_ref.read(debugModeNotifierProvider);
        const QString rejection = co_await m_core->setup(directories.requireValue(), debug);
        // An empty text means acceptance. Any other text is the core's reason for refusing and
        // goes back to the caller as it is, while the event record gets a fixed message.
        if (!rejection.isEmpty()) {
            recordFailure(QStringLiteral("initialize"),
                          ErrorPtr::make(StateError(QStringLiteral("Foreground setup rejected"))),
                          StackTrace::current());
            co_return Failed<QString>(rejection);
        }
        listenNativeStatus();
        startListeningLogs(kForegroundPrefix, m_core->fgClient());
        if (!m_core->isSingleChannel()) {
            startListeningLogs(kWorkerPrefix, m_core->bgClient());
        }
        // Emits the stored status again. This also corrects the stopped that an earlier failed
        // init may have shown to watchers without storing it.
        emitStatus(m_status);
        startListeningStatus(m_core->bgClient());
        co_return unit;
    } catch (...) {
        // An exception from the steps above is turned into a Failed text below, so the callers
        // sharing this set-up test a result and need no handler for these errors.
        error = ErrorPtr::current();
    }
    recordFailure(QStringLiteral("initialize"), error, error->trace());
    co_return Failed<QString>(error->toString());
}

// ---- Status and listeners ----

Stream<CoreStatus> NimbrelCoreService::watchStatus() {
    // Repeating this for each watcher starts nothing new: the call returns at once when the
    // current client is already listened to, or when there is no client yet.
    startListeningStatus(m_core->bgClient());
    std::weak_ptr<NimbrelCoreService> weak = weak_from_this();
    const auto source = m_statusStream.stream();
    return Stream<CoreStatus>([weak, source](SinkPtr<CoreStatus> sink) -> Stream<CoreStatus>::Canceller {
        // A new watcher first gets the last emitted status, if there has been one, and so does not
        // have to wait for the next change.
        if (auto self = weak.lock(); self && self->m_lastEmitted) {
            sink->add(*self->m_lastEmitted);
        }
        auto forwarded = std::make_shared<Subscription>(
            source.listen([sink](const CoreStatus& status) { sink->add(status); }, {},
                          [sink]() { sink->close(); }));
        // Cancelling ends the forwarding to this one watcher; the listener on the core's own
        // stream belongs to m_listeners and goes on.
        return [forwarded]() { forwarded->cancel(); };
    });
}

// Without a worker client this throws from the call itself; it does not return a stream that fails
// later. Callers need to be ready for both kinds of error.
Stream<ncore::SystemInfo> NimbrelCoreService::watchStats() {
    logger().debug(QStringLiteral("watching stats"));
    const auto client = m_core->bgClient();
    if (!client) {
        const auto error = ErrorPtr::make(StateError(QStringLiteral("VPN core is not set up")));
        logger().error(QStringLiteral("error watching stats: ") + error->toString(), error);
        error.rethrow();
    }
    return client->getSystemInfoStream(ncommon::Empty{});
}

// Attaches the status listener to the worker client. A null client, or one the CoreLink has since
// replaced, is ignored, so a late call cannot tie the listener to an outdated connection.
void NimbrelCoreService::startListeningStatus(const std::shared_ptr<CoreClient>& client) {
    if (!client || client != m_core->bgClient()) {
        return;
    }
    // The key alone is not enough: after a change of client it may still be listening on the old
    // one, and the new worker would then go unobserved.
    if (m_listeners.isListening(kStatusKey) && m_listeners.client(kStatusKey) == client) {
        return;
    }
    std::weak_ptr<NimbrelCoreService> weak = weak_from_this();
    Scheduler* scheduler = &m_scheduler;
    listenSingle<ncore::CoreInfoResponse>(
        kStatusKey,
        [this, weak, client, scheduler](KeyedListeners::Token) {
            m_listeners.setClient(kStatusKey, client);
            // The factory holds on to this client, so reconnecting goes back to the same one.
            // Moving to another client takes a new call of startListeningStatus.
            return reconnectingStream<ncore::CoreInfoResponse>(
                [client]() { return client->coreInfoListener(ncommon::Empty{}); },
                [weak, client](const ErrorPtr& error) {
                    auto self = weak.lock();
                    if (!self) {
                        return;
                    }
                    // The worker's core ends its streams when a stop is under way: no warning then.
                    const bool stopping = self->m_workerStopped && client == self->m_core->bgClient() &&
                                          client != self->m_core->fgClient();
                    // The lower level applies only to a worker client distinct from the foreground
                    // one. If both are the same client, an interruption during a stop is still
                    // logged as a warning.
                    self->logger().log(stopping ? LogLevel::info : LogLevel::warning,
                                       QStringLiteral("Status observer interrupted; reconnecting"), error);
                },
                *scheduler);
        },
        [weak, client](KeyedListeners::Token token, const ncore::CoreInfoResponse& response) {
            auto self = weak.lock();
            // A report counts only if it comes from the current listener and the current client
            // while no stop is noted. Otherwise a late STARTED from the old core could overwrite
            // the stopping or stopped that stopConfirmed has published.
            if (!self || !self->m_listeners.isCurrent(kStatusKey, token) ||
                client != self->m_core->bgClient() || self->m_workerStopped) {
                return;
            }
            // During a start, the start itself publishes the outcome; only progress passes.
            if (self->m_startInProgress &&
                (response.corestate() == ncore::STOPPED || response.corestate() == ncore::STARTED)) {
                // For example, a STOPPED arriving while startWorker waits for startCore is dropped
                // here, and the reply to startCore decides the status.
                return;
            }
            self->publish(CoreStatus::fromCoreInfo(response));
        },
        [weak](const ErrorPtr& error) {
            if (auto self = weak.lock()) {
                self->logger().error(QStringLiteral("Stream error in bgStatusListener: ") + error->toString());
            }
        });
}

void NimbrelCoreService::startListeningLogs(const QString& prefix,
                                            const std::shared_ptr<CoreClient>& client) {
    if (!client) {
        return;
    }
    // The key begins with the prefix, which is what lets stopListenSingle remove the worker's log
    // listener by prefix.
    const QString key = prefix + QStringLiteral("LogListener");
    const bool foreground = prefix == kForegroundPrefix;
    ncore::LogRequest request;
    // The level is read at this moment and fixed in the request; a later change of the option
    // affects this request only when a listener is started anew.
    request.set_level(requestLevel(m_ref.read(ConfigOptions::logLevel)));
    std::weak_ptr<NimbrelCoreService> weak = weak_from_this();
    listenSingle<ncore::LogMessage>(
        key, [client, request](KeyedListeners::Token) { return client->logListener(request); },
        [weak, key, client, foreground](KeyedListeners::Token token, const ncore::LogMessage& message) {
            auto self = weak.lock();
            if (!self || !self->m_listeners.isCurrent(key, token)) {
                return;
            }
            // The expected client is looked up for each message, so lines from a replaced client
            // are dropped even while the token is still current.
            const auto expected = foreground ? self->m_core->fgClient() : self->m_core->bgClient();
            if (client == expected) {
                self->logCoreMessage(message);
            }
        });
}

// A message holding several lines becomes one log entry per line, all with the message's level:
// "a", a line break and "b" give two entries. An empty message still gives one empty entry,
// because splitting an empty string yields one part.
void NimbrelCoreService::logCoreMessage(const ncore::LogMessage& message) const {
    const LogLevel level = appLevel(message.level());
    const auto lines = QString::fromStdString(message.message()).split(QLatin1Char('\n'));
    for (const auto& line : lines) {
        logger().log(level, line);
    }
}

void NimbrelCoreService::listenNativeStatus() {
    std::weak_ptr<NimbrelCoreService> weak = weak_from_this();
    auto core = m_core;
    listenSingle<CoreStatus>(
        kNativeStatusKey, [core](KeyedListeners::Token) { return core->nativeStatus(); },
        [weak](KeyedListeners::Token token, const CoreStatus& value) {
            if (auto self = weak.lock()) {
                self->handleNativeStatus(token, value);
            }
        });
}

// Values arrive one at a time on the event loop and every step here is synchronous, so each value
// is handled completely before the next.
void NimbrelCoreService::handleNativeStatus(KeyedListeners::Token token, const CoreStatus& value) {
    // The token names one registration of the listener. A value from an earlier registration must
    // not change any state.
    if (!m_listeners.isCurrent(kNativeStatusKey, token)) {
        return;
    }
    // Two memories are kept: this one is the newest value received, which start consults at its
    // end to choose between stopped and stopping, while m_lastNativeStatus is the last value
    // handled completely and serves to drop repeats.
    m_latestNativeStatus = value;
    if (m_lastNativeStatus == value) {
        return;
    }
    const bool stopped = value.as<CoreStopped>() != nullptr;
    const bool stopping = value.as<CoreStopping>() != nullptr;
    if (stopped || stopping) {
        // The flag goes up before the listeners come down, because stream callbacks read it to
        // tell an expected end from a fault.
        m_workerStopped = true;
        stopListenSingle();
    } else if (value.as<CoreStarted>() && !m_startInProgress) {
        // Outside a start, a started value means the worker runs again, so its reports count once
        // more. During a start this branch is skipped: startWorker lowers the flag itself at its
        // beginning, and a started value must not erase a stop noticed since then.
        m_workerStopped = false;
        startListeningStatus(m_core->bgClient());
    }
    // Tested a second time because the listener changes above may have made the token stale; such
    // a value must be neither remembered nor published.
    if (!m_listeners.isCurrent(kNativeStatusKey, token)) {
        return;
    }
    m_lastNativeStatus = value;
    // A stop noticed during a start is left to the start, which reports it when it ends.
    if (stopping || (stopped && (!m_startInProgress || m_startClosing))) {
        // Stopping passes at any time. Stopped passes outside a start, or once the start has
        // settled its result and is closing the operation. A started value is not published from
        // here; it only reopens the status listener, whose reports then set the status.
        publish(value);
    }
}

void NimbrelCoreService::stopListenSingle() {
    m_listeners.removeWithPrefix(kWorkerPrefix);
}

// Builds the error callback for one registration of a listener. If the key has been started again
// by the time the posted part runs, the token no longer matches, and the late error leaves the new
// listener alone.
NimbrelCoreService::StreamErrorHandler NimbrelCoreService::streamFailure(
    const QString& key, KeyedListeners::Token token, StreamErrorHandler onError) {
    std::weak_ptr<NimbrelCoreService> weak = weak_from_this();
    return [weak, key, token, onError](const ErrorPtr& error) {
        // Handled on a later turn: ending the listener from inside its own callback could free
        // the very callback that is running.
        postToMainThread([weak, key, token, onError, error]() {
            auto self = weak.lock();
            if (!self || !self->m_listeners.isCurrent(key, token)) {
                return;
            }
            if (key.startsWith(kWorkerPrefix) && self->m_workerStopped) {
                // The worker's streams end with its core once a stop is under way: the stop's own
                // doing (a switch of mode restarts the worker), nothing anyone has to act on.
                self->logger().info(QStringLiteral("%1 ended with the worker's stop: %2").arg(key, error->toString()));
            } else {
                self->logger().error(QStringLiteral("Stream error: ") + error->toString());
            }
            // Removal comes before onError, so that the handler may start a listener under the
            // same key without losing it right afterwards.
            self->m_listeners.remove(key);
            if (onError) {
                onError(error);
            }
        });
    };
}

// Sets the service's own status and shows it. m_status is what the service itself tests later, for
// example when changeOptions asks whether the worker has stopped; emitStatus alone does not touch
// it.
void NimbrelCoreService::publish(const CoreStatus& status) {
    m_status = status;
    emitStatus(status);
}

void NimbrelCoreService::emitStatus(const CoreStatus& status) {
    // Stored before the stream is fed, so a watcher that subscribes in reaction to this status is
    // given this one first and not its predecessor.
    m_lastEmitted = status;
    m_statusStream.add(status);
}

// Errors are logged and go no further. startWorker calls this after startCore has answered, and an
// exception there would make start tear down a worker that had come up.
void NimbrelCoreService::bumpRestartSignal() {
    try {
        m_ref.notifier(coreRestartSignalProvider)->restart();
    } catch (...) {
        logger().warning(QStringLiteral("restart signal unavailable"), ErrorPtr::current());
    }
}

// Yields the revision only for a VPN_INTENT platform error whose details are an object with a
// non-empty string under intentRevision. An intentRevision of 7, a number, gives nullopt just as a
// missing one does.
std::optional<QString> NimbrelCoreService::failedStopIntentRevision(const ErrorPtr& error) {
    const auto* platform = error.as<PlatformException>();
    if (platform == nullptr || platform->code() != QStringLiteral("VPN_INTENT")) {
        return std::nullopt;
    }
    const auto& details = platform->details();
    if (!details.is_object()) {
        return std::nullopt;
    }
    const auto revision = details.find("intentRevision");
    if (revision == details.end() || !revision->is_string() || revision->get<std::string>().empty()) {
        return std::nullopt;
    }
    return QString::fromStdString(revision->get<std::string>());
}

// ---- Start and stop ----

QCoro::Task<Result<Unit, ConnectionFailure>> NimbrelCoreService::start(QString profilePath,
                                                                      QString profileName,
                                                                      bool disableMemoryLimit,
                                                                      StartOptions options) {
    auto self = shared_from_this();
    // A start that is already superseded ends as unit before any flag is set, so its caller sees
    // no failure and a running worker is left alone.
    if (options.isCurrent && !options.isCurrent()) {
        co_return unit;
    }
    if (m_startInProgress) {
        co_return Failed<ConnectionFailure>(ConnectionFailure::unexpectedText(kStartInProgress));
    }
    if (isStopPending()) {
        co_return Failed<ConnectionFailure>(ConnectionFailure::unexpectedText(kStopInProgress));
    }
    // From here to the reset after closeOperation there must be no early return. The flag would
    // stay set, so later starts would be refused, and a stop waiting for the completion would
    // never go on.
    m_startInProgress = true;
    Completer<void> completion;
    m_startCompletion = completion;

    // Called again after suspensions, since the request may have been superseded while it waited.
    // The exception leads to the shared handling below, which also cleans up if the operation is
    // already open.
    const auto requireCurrent = [&options]() {
        if (options.isCurrent && !options.isCurrent()) {
            throw StateError(QStringLiteral("VPN start cancelled"));
        }
    };
    std::optional<Result<Unit, ConnectionFailure>> result;
    bool open = false;
    bool workerStartRan = false;
    ErrorPtr thrown;
    try {
        if (!options.intentRevision) {
            co_await m_core->requestOperationIntent();
        }
        requireCurrent();
        co_await m_core->beginOperation();
        // Set only once beginOperation has succeeded. It decides below whether there is anything
        // to clean up and an operation to close.
        open = true;
        requireCurrent();
        if (options.admitReplacement && !options.admitReplacement()) {
            // The replacement was declined: the start ends as unit and the present worker goes on.
            // workerStartRan stays false, so the check for a stop during startup is passed over,
            // but the operation is still closed.
            result = unit;
        } else if (m_core->hasWorkerChannel()) {
            // A worker channel exists, so its worker is stopped first. Without confirmation the
            // start fails here, as the old worker might still be running beside the new one.
            const auto previous = co_await stopConfirmed();
            if (!previous) {
                result = Failed<ConnectionFailure>(
                    ConnectionFailure::unexpectedText(QStringLiteral("Previous VPN worker did not confirm shutdown")));
            } else {
                requireCurrent();
            }
        }
        if (!result) {
            result = co_await startWorker(profilePath, profileName, disableMemoryLimit);
            workerStartRan = true;
            // The worker may be up by now, yet a start cancelled in the meantime must not stand:
            // the exception leads to cleanupFailedStart.
            requireCurrent();
            if (!*result) {
                // A refusal can come after setupBackground has already prepared a worker, so that
                // worker is stopped as well.
                co_await cleanupFailedStart();
            }
        }
    } catch (...) {
        // Only stored here, because co_await is not allowed inside a catch handler; the clean-up
        // follows after it.
        thrown = ErrorPtr::current();
    }
    if (thrown) {
        if (open) {
            co_await cleanupFailedStart();
        }
        result = Failed<ConnectionFailure>(ConnectionFailure::unexpectedError(thrown));
    }
    if (open) {
        // The result is settled, so from now on handleNativeStatus publishes a native stopped by
        // itself while closeOperation is awaited.
        m_startClosing = true;
        co_await closeOperation();
    }

    // All start state is reset before complete is called, so that a stop waiting for this start
    // finds it finished, and reports arriving during that stop are not taken for part of a start.
    m_startInProgress = false;
    m_startClosing = false;
    if (m_startCompletion && m_startCompletion->future().state() == completion.future().state()) {
        m_startCompletion.reset();
    }
    completion.complete();

    // A native stop can arrive after startWorker has succeeded, for instance while the operation
    // is being closed, and then the start must not report success. A stop status already published
    // is kept; otherwise the newest native value decides between stopped and stopping.
    if (workerStartRan && *result && m_workerStopped) {
        if (!isStopState(m_status)) {
            const bool nativeStopped = m_latestNativeStatus && m_latestNativeStatus->as<CoreStopped>();
            publish(nativeStopped ? *m_latestNativeStatus : CoreStatus::stopping());
        }
        co_return Failed<ConnectionFailure>(ConnectionFailure::unexpectedText(kStoppedDuringStartup));
    }
    co_return *result;
}

// Brings the worker up in order: prepare the background side, give a separate worker its options,
// attach the listeners, send the start request. A refusal or an RPC error from startCore comes
// back as Failed and other errors are thrown; start cleans up in either case.
QCoro::Task<Result<Unit, ConnectionFailure>> NimbrelCoreService::startWorker(QString profilePath,
                                                                            QString profileName,
                                                                            bool disableMemoryLimit) {
    auto self = shared_from_this();
    // Lowered before the first suspension. A native stop from here on raises it again, and the
    // check after startCore depends on that.
    m_workerStopped = false;
    publish(CoreStatus::starting());
    logger().debug(QStringLiteral("starting"));

    const CoreStatus prepared = co_await m_core->setupBackground(profilePath);
    if (!prepared.as<CoreStarted>()) {
        publish(CoreStatus::stopped());
        auto failure = getCoreAlert(prepared);
        co_return Failed<ConnectionFailure>(failure ? *failure
                                                    : ConnectionFailure::unexpectedText(QStringLiteral("failed to start core")));
    }
    if (!m_core->isSingleChannel()) {
        // changeOptions fills m_lastSettings once the foreground has accepted the options. With
        // separate channels it must therefore have got that far at least once before a start.
        if (!m_lastSettings) {
            throw StateError(QStringLiteral("VPN settings were not prepared"));
        }
        const auto worker = m_core->bgClient();
        const auto reply = co_await worker->changeNimbrelSettings(
            *m_lastSettings, CallOptions::withDeadline(kWorkerOptionsDeadline));
        if (reply.messagetype() != ncore::EMPTY) {
            throw StateError(QStringLiteral("Worker rejected VPN settings"));
        }
        // Attached before the start request is sent, so that log lines and progress from the start
        // itself are received.
        startListeningLogs(kWorkerPrefix, worker);
        startListeningStatus(worker);
    }

    ncore::StartRequest request;
    request.set_configpath(profilePath.toStdString());
    request.set_configname(profileName.toStdString());
    request.set_disablememorylimit(disableMemoryLimit);
    ncore::CoreInfoResponse response;
    ErrorPtr rpcError;
    try {
        response = co_await m_core->startCore(std::move(request));
    } catch (const GrpcError&) {
        rpcError = ErrorPtr::current();
    }
    if (rpcError) {
        // No status is published on this path: start answers the Failed result with
        // cleanupFailedStart, which publishes stopping and, once the stop is confirmed, stopped.
        logger().warning(QStringLiteral("Failed to start background core"), rpcError);
        bumpRestartSignal();
        co_return Failed<ConnectionFailure>(ConnectionFailure::unexpectedError(rpcError));
    }
    bumpRestartSignal();
    // The worker may have reported a stop while startCore was awaited; then even a STARTED reply
    // no longer counts.
    if (m_workerStopped) {
        co_return Failed<ConnectionFailure>(ConnectionFailure::unexpectedText(kStoppedDuringStartup));
    }

    // Both the state and the message type have to fit. STARTED with ALREADY_STARTED is accepted,
    // since a core is running then, while STARTED with another type or STOPPED with EMPTY is a
    // refusal.
    const bool accepted = response.corestate() == ncore::STARTED &&
                          (response.messagetype() == ncore::EMPTY ||
                           response.messagetype() == ncore::ALREADY_STARTED);
    if (!accepted) {
        const QString message = QString::fromStdString(response.message());
        // The wording of the reply selects the alert: "permission denied" asks for the VPN
        // permission, other texts give startFailed. The search is case-sensitive.
        const CoreAlert alert = message.contains(QStringLiteral("denied")) ? CoreAlert::requestVPNPermission
                                                                           : CoreAlert::startFailed;
        const QString text = QStringLiteral("failed to start core ") +
                             messageTypeName(response.messagetype()) + QLatin1Char(' ') + message;
        const auto refused = CoreStatus::stopped(alert, text);
        publish(refused);
        auto failure = getCoreAlert(refused);
        co_return Failed<ConnectionFailure>(failure ? *failure : ConnectionFailure::unexpectedText(text));
    }
    publish(CoreStatus::fromCoreInfo(response));
    co_return unit;
}

// Stops what a failed start may have left running. Its own failure is only logged, so the caller
// still gets the reason of the failed start. Unless the stop is confirmed, the status stays at
// stopping, because the worker may still be there.
QCoro::Task<void> NimbrelCoreService::cleanupFailedStart() {
    auto self = shared_from_this();
    bool confirmed = false;
    try {
        confirmed = (co_await stopConfirmed()).has_value();
    } catch (...) {
        logger().warning(QStringLiteral("clean-up of a failed start failed"), ErrorPtr::current());
    }
    if (!confirmed) {
        publish(CoreStatus::stopping());
    }
}

// Errors are logged and swallowed. In start this runs before the flags are reset, and an exception
// would leave m_startInProgress set and the completion open.
QCoro::Task<void> NimbrelCoreService::closeOperation() {
    try {
        co_await m_core->closeOperation();
    } catch (...) {
        logger().warning(QStringLiteral("closing the VPN operation failed"), ErrorPtr::current());
    }
}

// Overlapping stops share one run: the first caller begins it and later ones wait for the same
// result, so the intentRevision of a later caller is not used.
QCoro::Task<NimbrelCoreService::TextResult> NimbrelCoreService::stop(std::optional<QString> intentRevision) {
    auto self = shared_from_this();
    if (!isStopPending()) {
        auto future = SharedFuture<TextResult>::fromTask(stopAfterPendingStart(std::move(intentRevision)));
        m_pendingStop = future;
    }
    // Copied out of the member, which may be changed while this coroutine is suspended.
    const auto pending = *m_pendingStop;
    co_return co_await pending;
}

QCoro::Task<NimbrelCoreService::TextResult> NimbrelCoreService::stopAfterPendingStart(
    std::optional<QString> intentRevision) {
    auto self = shared_from_this();
    // Taken before the first suspension, so the stop waits for the start that was running when it
    // was asked for, even if that start clears m_startCompletion in the meantime.
    const auto runningStart = m_startCompletion;
    if (!intentRevision) {
        co_await m_core->requestOperationIntent();
    }
    // A stop never overlaps a start.
    if (runningStart) {
        co_await runningStart->future();
    }
    co_return co_await stopWithLease();
}

QCoro::Task<NimbrelCoreService::TextResult> NimbrelCoreService::stopWithLease() {
    auto self = shared_from_this();
    bool begun = false;
    TextResult result = unit;
    ErrorPtr thrown;
    try {
        co_await m_core->beginOperation();
        // closeOperation may follow only a beginOperation that succeeded. If that call throws,
        // begun stays false and closing is skipped.
        begun = true;
        result = co_await stopConfirmed();
    } catch (...) {
        thrown = ErrorPtr::current();
    }
    if (thrown) {
        recordStopFailure(thrown);
        result = Failed<QString>(QStringLiteral("Failed to acquire native VPN operation"));
    }
    if (begun) {
        co_await closeOperation();
    }
    co_return result;
}

// Expects an open operation: start, cleanupFailedStart and stopWithLease all call it between
// beginOperation and closeOperation. It stops in two steps, first the RPC to the core and then the
// stop of the CoreLink, and the answer of the second alone decides whether the stop counts as
// confirmed.
QCoro::Task<NimbrelCoreService::TextResult> NimbrelCoreService::stopConfirmed() {
    auto self = shared_from_this();
    // Raised before the RPC, so that the reports and broken streams it causes are taken as part of
    // the stop.
    m_workerStopped = true;
    publish(CoreStatus::stopping());
    logger().debug(QStringLiteral("stopping"));

    ErrorPtr remembered;
    try {
        const auto client = m_core->bgClient();
        if (!client) {
            throw StateError(QStringLiteral("VPN core is not set up"));
        }
        co_await client->stop(ncommon::Empty{}, CallOptions::withDeadline(kStopDeadline));
    } catch (...) {
        // Not final: the native stop below runs in any case and can still confirm the shutdown,
        // and then this error is not recorded as a stop failure.
        remembered = ErrorPtr::current();
        logger().warning(QStringLiteral("Stop RPC did not confirm shutdown"), remembered);
    }
    bool confirmed = false;
    try {
        confirmed = co_await m_core->stop();
    } catch (...) {
        remembered = ErrorPtr::current();
        logger().warning(QStringLiteral("Native stop did not confirm shutdown"), remembered);
    }
    if (confirmed) {
        // m_workerStopped stays set after a confirmed stop, until the next startWorker or a native
        // started value outside a start lowers it.
        stopListenSingle();
        publish(CoreStatus::stopped());
        co_return unit;
    }
    if (remembered) {
        // If both steps threw, the later error is the one recorded. If neither threw and the
        // native stop merely answered false, there is no cause to record and the caller gets the
        // text alone.
        recordStopFailure(remembered);
    }
    co_return Failed<QString>(kNotConfirmed);
}

// Runs a stop and a start as two separate operations, and an unconfirmed stop ends it before the
// start. A running start is refused up front, because stop would otherwise wait for it to finish
// and then take its worker down.
QCoro::Task<NimbrelCoreService::TextResult> NimbrelCoreService::restart(QString profilePath,
                                                                        QString profileName,
                                                                        bool disableMemoryLimit) {
    auto self = shared_from_this();
    logger().debug(QStringLiteral("restarting"));
    if (m_startInProgress) {
        co_return Failed<QString>(kStartInProgress);
    }
    const auto stopped = co_await stop();
    if (!stopped) {
        co_return stopped;
    }
    const auto started = co_await start(profilePath, profileName, disableMemoryLimit);
    if (!started) {
        co_return Failed<QString>(started.error().toString());
    }
    co_return unit;
}

// ---- Options, parsing and WARP ----

std::shared_ptr<CoreClient> NimbrelCoreService::requireForeground() const {
    // Callers ask for the client before each call and do not keep it, because a set-up in between
    // may have replaced it.
    auto client = m_core->fgClient();
    if (!client) {
        throw StateError(QStringLiteral("VPN core is not set up"));
    }
    return client;
}

// The foreground has to accept the options before they are remembered and sent to a separate
// worker. An exception is logged in full, while the caller gets a fixed text.
QCoro::Task<NimbrelCoreService::TextResult> NimbrelCoreService::changeOptions(SingboxConfigOption options) {
    auto self = shared_from_this();
    logger().debug(QStringLiteral("changing options"));
    try {
        ncore::ChangeNimbrelSettingsRequest request;
        request.set_nimbrelsettingsjson(effectiveDnsOptions(options.toJson()).dump());
        const auto deadline = CallOptions::withDeadline(kOptionsDeadline);
        ncore::CoreInfoResponse reply;
        bool unavailable = false;
        try {
            reply = co_await requireForeground()->changeNimbrelSettings(request, deadline);
        } catch (const GrpcError& error) {
            if (error.code() != GrpcError::kUnavailable) {
                throw;
            }
            // Only a flag is set, as the set-up has to be awaited outside the handler. An
            // unavailable service gets one new set-up and one more attempt; a second failure goes
            // to the outer handler.
            unavailable = true;
        }
        if (unavailable) {
            const auto restored = co_await setup();
            if (!restored) {
                co_return Failed<QString>(QStringLiteral("Failed to restore VPN control service"));
            }
            reply = co_await requireForeground()->changeNimbrelSettings(request, deadline);
        }
        if (reply.messagetype() != ncore::EMPTY) {
            co_return Failed<QString>(messageTypeName(reply.messagetype()) + QLatin1Char(' ') +
                                      QString::fromStdString(reply.message()));
        }
        // Stored before the worker is asked, so startWorker gives the next worker these options
        // even if the present one refuses them or cannot be reached.
        m_lastSettings = request;
        if (!m_core->isSingleChannel()) {
            try {
                const auto workerReply = co_await m_core->bgClient()->changeNimbrelSettings(
                    request, CallOptions::withDeadline(kWorkerOptionsDeadline));
                if (workerReply.messagetype() != ncore::EMPTY) {
                    co_return Failed<QString>(QStringLiteral("Background core rejected settings"));
                }
            } catch (const GrpcError& error) {
                // A worker that is already gone has nothing left to apply the options to.
                if (error.code() != GrpcError::kUnavailable || !m_status.as<CoreStopped>()) {
                    // With any status other than stopped, an unreachable worker means that the
                    // options did not arrive, so the change is reported as failed.
                    throw;
                }
            }
        }
        co_return unit;
    } catch (...) {
        logger().warning(QStringLiteral("Failed to apply VPN settings"), ErrorPtr::current());
    }
    co_return Failed<QString>(QStringLiteral("Failed to apply VPN settings"));
}

// Waits for a set-up within kRecoverySetupLimit. A refused one becomes an exception, so the parse
// that would follow is not sent to a foreground that is not ready.
QCoro::Task<void> NimbrelCoreService::prepareForeground() {
    auto self = shared_from_this();
    const auto restored = co_await withTimeout(queueForegroundSetup(), kRecoverySetupLimit, m_scheduler,
                                               QStringLiteral("VPN configuration service setup"));
    if (!restored) {
        throw StateError(QStringLiteral("Failed to restore VPN configuration service"));
    }
}

// Makes at most two attempts. A set-up comes before the first if the core is not initialized, and
// before the second if the service was lost. An error of the second attempt goes to the caller.
QCoro::Task<ncore::ParseResponse> NimbrelCoreService::parseConfigWithRecovery(ncore::ParseRequest request) {
    auto self = shared_from_this();
    if (!m_core->isInitialized()) {
        co_await prepareForeground();
    }
    const auto deadline = CallOptions::withDeadline(kParseDeadline);
    try {
        co_return co_await requireForeground()->parse(request, deadline);
    } catch (const GrpcError& error) {
        // kUnknown counts as a lost service only when its message mentions HTTP/2: "HTTP/2 stream
        // closed" leads to a retry, while kUnknown with some other text is thrown on.
        const bool lostService = error.code() == GrpcError::kUnavailable ||
                                 (error.code() == GrpcError::kUnknown &&
                                  error.message().contains(QStringLiteral("HTTP/2")));
        if (!lostService) {
            throw;
        }
    }
    // Reached only after a lost service, as the block above otherwise returns or throws. The
    // request was not moved into the first call because it is needed again here.
    co_await prepareForeground();
    co_return co_await requireForeground()->parse(request, deadline);
}

QCoro::Task<NimbrelCoreService::TextResult> NimbrelCoreService::validateConfigByPath(QString configPath,
                                                                                     QString tempPath) {
    auto self = shared_from_this();
    ncore::ParseRequest request;
    // The core reads the temporary file and writes its result to the configuration path.
    request.set_configpath(configPath.toStdString());
    request.set_temppath(tempPath.toStdString());
    request.set_debug(false);
    ErrorPtr error;
    try {
        const auto response = co_await parseConfigWithRecovery(std::move(request));
        // A refusal by the core is passed on in its own words, the name of the response code first
        // and then the message, unlike the exceptions below, which give fixed texts.
        if (response.responsecode() != ncommon::OK) {
            co_return Failed<QString>(QString::fromStdString(ncommon::ResponseCode_Name(response.responsecode())) +
                                      QLatin1Char(' ') + QString::fromStdString(response.message()));
        }
        co_return unit;
    } catch (...) {
        error = ErrorPtr::current();
    }
    const auto* rpc = error.as<GrpcError>();
    // Running out of time has two forms, the RPC's own deadline and a TimeoutException, and both
    // give the caller the same text.
    if ((rpc != nullptr && rpc->code() == GrpcError::kDeadlineExceeded) || error.as<TimeoutException>()) {
        co_return Failed<QString>(kNoTimelyAnswer);
    }
    logger().warning(QStringLiteral("Failed to validate VPN configuration"), error);
    co_return Failed<QString>(QStringLiteral("Failed to validate VPN configuration"));
}

// Sends the configuration as text, not as file paths, and returns the content the core answers
// with. Unlike validateConfigByPath it reports failure by throwing.
QCoro::Task<QString> NimbrelCoreService::parseModeConfiguration(QString content) {
    auto self = shared_from_this();
    ncore::ParseRequest request;
    request.set_content(content.toStdString());
    request.set_debug(false);
    ErrorPtr caught;
    try {
        const auto response = co_await parseConfigWithRecovery(std::move(request));
        if (response.responsecode() != ncommon::OK) {
            // Thrown inside the try block on purpose of one route for all failures: it is caught
            // below and leaves as a FormatException again.
            throw FormatException(kModePreparationFailed);
        }
        co_return QString::fromStdString(response.content());
    } catch (...) {
        caught = ErrorPtr::current();
    }
    // The caller sees fixed texts only; what the core said stays in the cause for the logs.
    if (const auto* rpc = caught.as<GrpcError>()) {
        // Codes outside 0 to 16, the range gRPC defines, are replaced: 14 stays 14, while 17 or -1
        // becomes kUnknown. Callers can therefore rely on a standard code.
        const int code = rpc->code() >= 0 && rpc->code() <= 16 ? rpc->code() : GrpcError::kUnknown;
        throw GrpcError(code, code == GrpcError::kDeadlineExceeded ? kNoTimelyAnswer : kPrepareModeFailed);
    }
    if (caught.as<TimeoutException>()) {
        throw TimeoutException(kNoTimelyAnswer);
    }
    if (caught.as<FormatException>()) {
        throw FormatException(kModePreparationFailed);
    }
    throw StateError(kPrepareModeFailed, caught);
}

// Makes a single attempt without a recovery set-up, and errors reach the caller untranslated: a
// StateError when there is no foreground client, a GrpcError when the call fails.
QCoro::Task<WarpConfigResult> NimbrelCoreService::generateWarpConfig(QString licenseKey, QString accountId,
                                                                     QString accessToken) {
    auto self = shared_from_this();
    logger().debug(QStringLiteral("generating warp config"));
    ncore::GenerateWarpConfigRequest request;
    request.set_licensekey(licenseKey.toStdString());
    request.set_accountid(accountId.toStdString());
    request.set_accesstoken(accessToken.toStdString());
    const auto response =
        co_await requireForeground()->generateWarpConfig(request, CallOptions::withDeadline(kWarpDeadline));
    std::string config;
    // The configuration arrives as a protobuf message and is written out as JSON, so the
    // wireguardConfig field of the result holds JSON text, while the other fields are copied as
    // they came.
    const auto written = google::protobuf::util::MessageToJsonString(response.config(), &config);
    if (!written.ok()) {
        throw FormatException(QStringLiteral("WARP configuration could not be written"));
    }
    co_return WarpConfigResult{
        .accessToken = QString::fromStdString(response.account().accesstoken()),
        .accountId = QString::fromStdString(response.account().accountid()),
        .log = QString::fromStdString(response.log()),
        .wireguardConfig = QString::fromStdString(config),
    };
}

}  // namespace quil
