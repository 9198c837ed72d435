/*
 * Keeps the app's connection state in step with the core and reconnects when the active profile
 * changes. A build waits for the directories and preferences, then follows the active profile and
 * subscribes to the repository's status stream. Statuses and errors pass through publish, which
 * stores them in m_current and, outside a build, hands them to the cell. Coroutines check
 * isAttached again after waiting, because the cell may be gone by then. Two free functions let
 * other code wait for a status or ask whether the tunnel is up.
 */
#include "app/features/connection/notifier/connection_notifier.h"

#include "app/core/async/spawn.h"
#include "app/core/container/container.h"
#include "app/core/directories/app_directories.h"
#include "app/core/haptic/haptic_service.h"
#include "app/core/localization/translations_provider.h"
#include "app/core/logging/logger.h"
#include "app/core/preferences/preferences.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/connection/data/connection_repository_provider.h"
#include "app/features/dialogs/dialog_notifier.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/nimbrelcore/core_restart_signal.h"

namespace quil {

namespace {

using State = AsyncValue<ConnectionStatus>;
using ActiveProfile = AsyncValue<std::optional<ProfileEntity>>;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("ConnectionNotifier"));
    return instance;
}

}  // namespace

State ConnectionNotifier::build(CellRef ref) {
    // Numbers the builds, so that a wait begun by an earlier one can tell that it is out of date.
    const auto build = ++m_build;
    ref.watch(coreRestartSignalProvider);
    const auto directories = ref.future(appDirectoriesProvider);
    const auto preferences = ref.future(sharedPreferencesProvider);
    // The build cannot suspend, so it returns the last known state and leaves the waiting to
    // awaitInputs, which causes another build.
    if (!directories.isReady() || !preferences.isReady()) {
        spawn(awaitInputs(ref, build));
        return m_current;
    }
    // Both futures are ready here; result() is called for the error it throws if loading failed.
    try {
        (void)directories.result();
        (void)preferences.result();
    } catch (...) {
        m_current = State::error(ErrorPtr::current());
        return m_current;
    }
    // The replayed status arrives while building; it becomes the built state.
    m_building = true;
    try {
        followActiveProfile(ref);
        subscribe(ref);
    } catch (...) {
        // Left true, the flag would keep publish from calling setState afterwards.
        m_building = false;
        throw;
    }
    m_building = false;
    return m_current;
}

QCoro::Task<void> ConnectionNotifier::awaitInputs(CellRef ref, std::uint64_t build) {
    auto self = shared_from_this();
    ErrorPtr error;
    try {
        co_await ref.future(appDirectoriesProvider);
        co_await ref.future(sharedPreferencesProvider);
    } catch (...) {
        error = ErrorPtr::current();
    }
    // A newer build has its own wait, so this one must neither publish an error nor invalidate the
    // cell again.
    if (!isAttached() || m_build != build) {
        co_return;
    }
    if (error) {
        publish(State::error(error));
        co_return;
    }
    // The next build finds both futures ready and goes on to subscribe.
    ref.container().invalidate(connectionNotifierProvider);
}

void ConnectionNotifier::followActiveProfile(const CellRef& ref) {
    // The listener holds a weak pointer, so it does not keep the notifier alive.
    std::weak_ptr<ConnectionNotifier> weak = weak_from_this();
    ref.listen(
        activeProfileProvider,
        [weak](const ActiveProfile*, const ActiveProfile& next) {
            auto self = weak.lock();
            // Loading and errors of the profile cell say nothing about which profile is active.
            if (self && next.value()) {
                // The value is itself optional: having no active profile is a known answer and is
                // passed on, unlike a cell that is still loading.
                self->onActiveProfile(*next.value());
            }
        },
        Delivery::immediately);
}

// Going from A to B reconnects with B, and from A to none ends in a disconnect. From none to B, or
// from A to an edited A with the same id, nothing is started. The new value is stored first, so
// the early returns record it too.
void ConnectionNotifier::onActiveProfile(const std::optional<ProfileEntity>& profile) {
    const auto previous = std::exchange(m_activeProfile, profile);
    // The first profile known, or one after none, is no change of the connected profile.
    if (!previous || !*previous) {
        return;
    }
    if (profile && profile->id() == (*previous)->id()) {
        return;
    }
    spawn(reconnect(profile));
}

void ConnectionNotifier::subscribe(const CellRef& ref) {
    std::weak_ptr<ConnectionNotifier> weak = weak_from_this();
    // Watched, so a replaced repository causes a new build that subscribes to the new stream.
    const auto repository = ref.watch(connectionRepositoryProvider);
    auto subscription = std::make_shared<Subscription>(repository->watchConnectionStatus().listen(
        [weak](const ConnectionStatus& status) {
            if (auto self = weak.lock()) {
                self->onStatus(status);
            }
        },
        [weak](const ErrorPtr& error) {
            if (auto self = weak.lock()) {
                self->publish(State::error(error));
            }
        }));
    // The closure shares ownership of the subscription, which therefore outlives this function and
    // is cancelled on disposal.
    ref.onDispose([subscription]() { subscription->cancel(); });
}

void ConnectionNotifier::onStatus(const ConnectionStatus& status) {
    const auto previous = std::exchange(m_lastStatus, status);
    m_first.complete(status);
    // Needs a known earlier status: Connecting to Connected gives the haptic, while a first status
    // that is already Connected, as after a replay, does not.
    if (previous && !previous->is<Connected>() && status.is<Connected>() && isAttached()) {
        spawn(ref().container().notifier(hapticServiceProvider)->heavyImpact());
    }
    // A stop without a failure leaves the startedByUser preference as it is.
    if (status.failure() != nullptr && isAttached()) {
        spawn(ref().container().notifier(Preferences::startedByUser)->update(false));
    }
    logger().info(QStringLiteral("connection status: ") + status.format());
    publish(State::data(status));
}

QCoro::Task<void> ConnectionNotifier::reconnect(std::optional<ProfileEntity> profile) {
    auto self = shared_from_this();
    // Points into m_current, which publish overwrites, so it must not be used after a co_await.
    const auto* status = m_current.value();
    if (status == nullptr || !status->is<Connected>() || !isAttached()) {
        co_return;
    }
    if (!profile) {
        logger().info(QStringLiteral("no active profile, disconnecting"));
        co_await disconnectNow();
        co_return;
    }
    logger().info(QStringLiteral("active profile changed, reconnecting"));
    Container& container = ref().container();
    co_await container.notifier(Preferences::startedByUser)->update(true);
    if (!isAttached()) {
        co_return;
    }
    const auto repository = container.read(connectionRepositoryProvider);
    const auto outcome = co_await repository->reconnect(*profile, container.read(Preferences::disableMemoryLimit));
    // Success publishes nothing here; the new state arrives through the status stream.
    if (outcome || !isAttached()) {
        co_return;
    }
    logger().warning(QStringLiteral("error reconnecting"), ErrorPtr::make(outcome.error()));
    fail(outcome.error());
    co_await showFailure(outcome.error());
}

// The caller must have checked isAttached, as ref() is used right away.
QCoro::Task<void> ConnectionNotifier::disconnectNow() {
    auto self = shared_from_this();
    const auto repository = ref().container().read(connectionRepositoryProvider);
    const auto outcome = co_await repository->disconnect();
    if (outcome || !isAttached()) {
        co_return;
    }
    logger().warning(QStringLiteral("error disconnecting"), ErrorPtr::make(outcome.error()));
    // Spawned, so the error state is published without waiting for the dialog.
    spawn(showFailure(outcome.error()));
    fail(outcome.error());
}

void ConnectionNotifier::fail(const ConnectionFailure& failure) {
    publish(State::error(ErrorPtr::make(failure)));
}

// Takes the failure by value because a spawned call can outlive the outcome it came from.
QCoro::Task<void> ConnectionNotifier::showFailure(ConnectionFailure failure) {
    auto self = shared_from_this();
    if (!isAttached()) {
        co_return;
    }
    Container& container = ref().container();
    std::shared_ptr<const Translations> translations;
    try {
        // Throws while there are no translations yet; the failure is then logged and no dialog
        // appears.
        translations = container.read(translationsProvider).requireValue();
    } catch (...) {
        logger().warning(QStringLiteral("no translations for the failure dialog"), ErrorPtr::current());
        co_return;
    }
    const auto dialogs = container.read(dialogNotifierProvider);
    co_await dialogs->showCustomAlertFromErr(failure.present(*translations));
}

void ConnectionNotifier::publish(State next) {
    if (next.hasError()) {
        // Passes the error to those waiting for the first status, who might otherwise wait on.
        m_first.fail(next.error());
    }
    m_current = next;
    // During a build the state is kept in m_current alone, which build then returns.
    if (!m_building && isAttached()) {
        setState(std::move(next));
    }
}

// Answers at once from a known status or throws the known error; otherwise it waits for the first
// change that has either, passing over loading states.
QCoro::Task<ConnectionStatus> nextConnectionStatus(Container& container) {
    const State state = container.read(connectionNotifierProvider);
    if (const auto* status = state.value()) {
        co_return *status;
    }
    if (state.hasError()) {
        state.error().rethrow();
    }
    Completer<ConnectionStatus> next;
    // Must stay a named local, so that the listener lives until the wait is over. The lambda's
    // copy of the completer shares its state with the one awaited below.
    const Subscription listening = container.listen(
        connectionNotifierProvider, [next](const State*, const State& changed) mutable {
            if (const auto* status = changed.value()) {
                next.complete(*status);
            } else if (changed.hasError()) {
                next.fail(changed.error());
            }
        });
    co_return co_await next.future();
}

QCoro::Task<bool> serviceRunning(CellRef ref) {
    // Watching makes the answer be worked out again when the connection state changes.
    const State state = ref.watch(connectionNotifierProvider);
    if (const auto* status = state.value()) {
        co_return status->is<Connected>();
    }
    if (state.hasError()) {
        co_return false;
    }
    // Reached only while the state has neither value nor error; the answer then comes from the
    // first status to arrive.
    const auto first = ref.notifier(connectionNotifierProvider)->firstStatus();
    bool connected = false;
    try {
        connected = (co_await first).is<Connected>();
    } catch (...) {
        // An error of the notifier counts as not running.
    }
    co_return connected;
}

}  // namespace quil
