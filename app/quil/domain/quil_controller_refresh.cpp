/*
 * Loads, refreshes and replaces the subscription snapshots and the selected mode that goes with
 * them. The entry points check their guards, take a shared pointer to the controller and pass a
 * body to exclusive(); refreshes also run inside withModeRefresh(), whose token the steps check so
 * that a cancellation takes effect between them. A new snapshot is checked, prepared, given a
 * selection and stored before it replaces the one in memory, so a failure on the way leaves the
 * lists in memory as they were. Failures are carried in an ErrorPtr out of the catch block and
 * rethrown after the state has been settled.
 */
#include "app/quil/domain/quil_controller.h"

#include "app/core/events/app_log.h"
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/http_external_subscription_source.h"
#include "app/quil/data/nimbrel_gateway.h"
#include "app/quil/data/subscription_source.h"
#include "app/quil/data/subscription_store.h"
#include "app/quil/domain/combined_modes.h"
#include "app/quil/domain/subscription_exception.h"

#include <QTimeZone>

// The subscription side of the controller: start-up from the stored choices and caches, the
// refresh of the owned and the external subscription with their pauses after a failure, the
// home screen's full refresh and its cancellation, and the import and removal of the external
// subscription.
namespace quil {

namespace {

// Works in whole milliseconds, the resolution of QDateTime; finer parts of the wall time are cut
// off.
QDateTime utcDateTime(WallTime time) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(sinceEpoch.count(), QTimeZone::utc());
}

}  // namespace

void QuilController::whenDisposed() {
    if (m_modeRefresh) {
        m_modeRefresh->cancel();
    }
}

// The daily time is a calendar rule, so it is read on the wall clock.
bool QuilController::isDue(const QDateTime& updatedAt) const {
    // An invalid due time counts as due, so a snapshot without a usable date is fetched again. The
    // limit itself is included: due at 04:00:00.000 means due at exactly that millisecond.
    const QDateTime due = nextSubscriptionRefresh(updatedAt);
    return !due.isValid() || utcDateTime(m_clock.now()) >= due;
}

// The first test guards the others, which read the snapshot. Besides age, a changed profile
// address or any difference in catalogue revision, older or newer, makes the stored list stale.
bool QuilController::ownedNeedsRefresh() const {
    return !m_ownedSnapshot || m_ownedSnapshot->url != m_profileUrl ||
           m_ownedSnapshot->catalogRevision != kCurrentCatalogRevision || isDue(m_ownedSnapshot->updatedAt);
}

// Unlike the owned subscription, a missing external one is no reason to fetch: there is no address
// to fetch from until one is imported.
bool QuilController::externalNeedsRefresh() const {
    return m_externalSnapshot && isDue(m_externalSnapshot->updatedAt);
}

bool QuilController::needsRefresh() const {
    return ownedNeedsRefresh() || externalNeedsRefresh();
}

// The pause runs on the monotonic clock, so setting the system time neither shortens nor stretches
// it. No stored time means no pause.
bool QuilController::retryAllowed(const std::optional<MonoTime>& notBefore) const {
    return !notBefore || m_clock.monotonicNow() >= *notBefore;
}

// A cancelled token stays in m_modeRefresh until withModeRefresh() has unwound; in that interval
// this already answers false.
bool QuilController::refreshingModes() const {
    return m_modeRefresh && !m_modeRefresh->isCancelled();
}

// Listeners are told at once, before the refresh has wound down. A second call finds the token
// cancelled and does nothing, so there is no repeated notification.
void QuilController::cancelModeRefresh() {
    if (m_modeRefresh && !m_modeRefresh->isCancelled()) {
        m_modeRefresh->cancel();
        notify();
    }
}

// The first call starts the work; later calls get the same future, and with it the same result or
// error, instead of a second run.
SharedFuture<void> QuilController::initialize() {
    if (!m_initialization) {
        auto self = shared_from_this();
        Body body = [self] { return initializeBody(self); };
        m_initialization = SharedFuture<void>::fromTask(exclusive(std::move(body), QStringLiteral("initialize")));
    }
    return *m_initialization;
}

// Takes the controller as a shared pointer by value: the coroutine frame then keeps it alive
// across each suspension, even if the other owners let go.
QCoro::Task<void> QuilController::initializeBody(std::shared_ptr<QuilController> self) {
    ErrorPtr failure;
    try {
        co_await self->m_gateway->restoreFailedStartStop();

        // A stored choice that can't be read falls back to its default; the next write mends it.
        const auto* store = self->m_preferenceStore.get();
        self->m_manualTransport = kDefaultTransportId;
        try {
            const auto transport = store ? self->m_preferences.loadTransport(*store) : std::nullopt;
            // A stored id that is not among the connectable transports is passed over, leaving the
            // default set above.
            if (transport && self->m_connectableTransports.contains(*transport)) {
                self->m_manualTransport = *transport;
            }
        } catch (...) {
        }
        try {
            self->m_automaticTransportSelection =
                store ? self->m_preferences.loadAutomaticTransportSelection(*store) : true;
        } catch (...) {
            self->m_automaticTransportSelection = true;
        }
        try {
            self->m_showTechnicalModes = store ? self->m_preferences.loadTechnicalModes(*store) : false;
        } catch (...) {
            self->m_showTechnicalModes = false;
        }

        ErrorPtr unreadable;
        try {
            if (self->m_subscriptionStore) {
                auto stored = co_await self->m_subscriptionStore->load();
                if (stored) {
                    self->m_ownedSnapshot = std::move(stored->snapshot);
                    self->m_selectedId = std::move(stored->selectedId);
                }
            }
        } catch (...) {
            // An unreadable cache does not stop start-up. It leaves no owned snapshot, which
            // ownedNeedsRefresh() reports as stale, so the list is fetched anew below if there is
            // access.
            unreadable = ErrorPtr::current();
        }
        if (unreadable) {
            AppLog::record(AppEvent::cacheRecovered, {.error = unreadable});
        }
        try {
            if (auto stored = self->m_externalStore ? self->m_externalStore->load() : std::nullopt) {
                self->m_externalSnapshot = std::move(stored->snapshot);
                // The owned store's selection wins; the external store fills in only when there is
                // none. With "a" in the owned store and "b" in the external one, "a" is kept.
                if (!self->m_selectedId) {
                    self->m_selectedId = std::move(stored->selectedId);
                }
            }
        } catch (...) {
            // The external subscription is the user's to import again; its cache is not vital.
        }

        // The stored id goes through the same rule as after a refresh, because it may name a mode
        // that the loaded lists don't hold.
        self->m_selectedId = self->chooseModes(self->modes(), self->m_selectedId);

        // Without usable access (a new user before the invitation) there is nothing to fetch
        // yet: that is no failure. The wiring refreshes once access becomes usable.
        if (self->hasAccess() && self->needsRefresh()) {
            // This already runs inside exclusive(), so it goes straight to withModeRefresh().
            // Calling refresh() would do nothing here, as m_initialized is still false.
            RefreshBody refresh = [self](std::shared_ptr<ModeRefresh> token) {
                return refreshSubscriptions(self, std::move(token), true);
            };
            co_await withModeRefresh(self, std::move(refresh));
        }
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // Set even after a failure: refresh() returns at once while this is false, so a failed first
    // fetch would otherwise block later ones. The error still reaches whoever awaits initialize().
    self->m_initialized = true;
    if (failure) {
        failure.rethrow();
    }
}

QCoro::Task<void> QuilController::refresh(bool onlyIfStale) {
    // The request is dropped, not queued, and the caller sees an ordinary completion.
    if (m_busy || !m_initialized) {
        co_return;
    }
    // One subscription that is both stale and past its pause is enough to go on. If the owned one
    // is stale but paused and the external one is stale with no pause, the refresh starts and
    // refreshSubscriptions() fetches just the external one.
    if (onlyIfStale && !(ownedNeedsRefresh() && retryAllowed(m_ownedRetryNotBefore)) &&
        !(externalNeedsRefresh() && retryAllowed(m_externalRetryNotBefore))) {
        co_return;
    }
    auto self = shared_from_this();
    // These lambdas are not coroutines themselves; they call one and return its task. The values
    // it needs are copied into its frame, so it does not depend on the closures once it is
    // suspended.
    Body body = [self, onlyIfStale] {
        RefreshBody refresh = [self, onlyIfStale](std::shared_ptr<ModeRefresh> token) {
            return refreshSubscriptions(self, std::move(token), onlyIfStale);
        };
        return withModeRefresh(self, std::move(refresh));
    };
    QString operation = QStringLiteral("refresh");
    co_await exclusive(std::move(body), std::move(operation), false);
}

// Publishes a fresh token for as long as the body runs, which is how cancelModeRefresh() and
// whenDisposed() reach the work. A disposed controller skips the body and a cancellation is
// swallowed, so a normal return does not prove that the body finished.
QCoro::Task<void> QuilController::withModeRefresh(std::shared_ptr<QuilController> self, RefreshBody body) {
    if (self->isDisposed()) {
        co_return;
    }
    auto token = std::make_shared<ModeRefresh>();
    self->m_modeRefresh = token;
    self->notify();
    ErrorPtr failure;
    try {
        co_await body(token);
    } catch (const ModeRefreshCancelled&) {
        // The user's cancellation ends the refresh without a message.
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // Clears the field only if it still holds this run's token, so a newer refresh would keep its
    // own.
    if (self->m_modeRefresh == token) {
        self->m_modeRefresh.reset();
    }
    if (failure) {
        failure.rethrow();
    }
}

QCoro::Task<void> QuilController::refreshSubscriptions(std::shared_ptr<QuilController> self,
                                                       std::shared_ptr<ModeRefresh> token, bool onlyIfStale) {
    ErrorPtr failure;
    // Without onlyIfStale both the age and the pause are ignored, so a refresh asked for outright
    // goes ahead even shortly after a failure.
    if (!onlyIfStale || (self->ownedNeedsRefresh() && self->retryAllowed(self->m_ownedRetryNotBefore))) {
        try {
            co_await fetchAndSave(self, token);
        } catch (...) {
            failure = ErrorPtr::current();
        }
    }
    // The catch above also takes in a cancellation. Checking here raises it again before the
    // external fetch starts, so it is not reported as a failure.
    token->check();
    // The external subscription is refreshed even when the owned one failed.
    if (self->m_externalSnapshot &&
        (!onlyIfStale || (self->externalNeedsRefresh() && self->retryAllowed(self->m_externalRetryNotBefore)))) {
        try {
            co_await fetchExternalAndSave(self, token);
        } catch (...) {
            // The first failure wins: if both fetches fail, the owned subscription's error is
            // passed on and the external one's is dropped.
            if (!failure) {
                failure = ErrorPtr::current();
            }
        }
    }
    token->check();
    if (failure) {
        failure.rethrow();
    }
}

QCoro::Task<void> QuilController::fetchAndSave(std::shared_ptr<QuilController> self,
                                               std::shared_ptr<ModeRefresh> token) {
    ErrorPtr failure;
    try {
        if (!self->m_subscriptionSource || !self->m_subscriptionStore) {
            throw StateError(QStringLiteral("The controller has no source or store of its subscription"));
        }
        auto fetching = self->m_subscriptionSource->fetch(self->m_profileUrl, token->cancellation());
        SubscriptionSnapshot snapshot = co_await token->wait(std::move(fetching));
        // The snapshot must carry the address that was asked for. Accepting another would also
        // leave ownedNeedsRefresh() true, since it compares the same two addresses.
        if (snapshot.url != self->m_profileUrl) {
            throw SubscriptionException(kReplyUnverified);
        }
        if (!snapshot.externalModes.empty() && self->m_prepareModes) {
            auto preparing = self->m_prepareModes(snapshot.externalModes);
            co_await token->wait(std::move(preparing));
        }
        // Refuses a list above the limit before anything is stored.
        auto choice = self->choose(snapshot, self->m_selectedId);
        // The last point at which a cancellation prevents the save. The save is awaited directly,
        // not through the token, so once it has begun the store and the fields below are brought
        // to the same snapshot and choice.
        token->check();
        auto saving = self->m_subscriptionStore->save(snapshot, choice);
        co_await std::move(saving);
        self->m_ownedSnapshot = std::move(snapshot);
        self->m_selectedId = std::move(choice);
        self->m_ownedRetryNotBefore.reset();
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        // A cancelled fetch is not a failed one: it sets no pause.
        token->check();
        // Counted from the moment of failure, not from the start of the fetch. The old snapshot
        // stays in use, and a later success removes the pause.
        self->m_ownedRetryNotBefore = self->m_clock.monotonicNow() + kRetryPause;
        failure.rethrow();
    }
}

QCoro::Task<void> QuilController::fetchExternalAndSave(std::shared_ptr<QuilController> self,
                                                       std::shared_ptr<ModeRefresh> token) {
    if (!self->m_externalSnapshot) {
        co_return;
    }
    ErrorPtr failure;
    try {
        // A copy, so the address sent and the one compared with the reply are the same whatever
        // happens to the snapshot field during the awaits.
        const QString url = self->m_externalSnapshot->url;
        auto fetching = self->m_externalSource->fetch(url, token->cancellation());
        ExternalSubscriptionSnapshot snapshot = co_await token->wait(std::move(fetching));
        if (snapshot.url != url) {
            throw SubscriptionException(kExternalUnverified);
        }
        if (self->m_prepareModes) {
            auto preparing = self->m_prepareModes(snapshot.modes);
            co_await token->wait(std::move(preparing));
        }
        // The selection is judged against the list as it will be, with the fetched snapshot in
        // place of the one still in memory.
        auto choice = self->chooseModes(combineModes(self->m_ownedSnapshot, snapshot), self->m_selectedId);
        token->check();
        self->m_externalStore->save(snapshot, choice);
        // The choice goes into the owned store as well, because initialize() prefers that store's
        // selection; without this write a restart would bring back the earlier one.
        if (self->m_ownedSnapshot) {
            auto saving = self->m_subscriptionStore->save(*self->m_ownedSnapshot, choice);
            co_await std::move(saving);
        }
        self->m_externalSnapshot = std::move(snapshot);
        self->m_selectedId = std::move(choice);
        self->m_externalRetryNotBefore.reset();
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        // As with the owned fetch, a cancellation leaves here before the pause is set.
        token->check();
        self->m_externalRetryNotBefore = self->m_clock.monotonicNow() + kRetryPause;
        failure.rethrow();
    }
}

QCoro::Task<bool> QuilController::refreshAll(AfterStep afterStep) {
    if (!canSelect() || isDisposed()) {
        co_return false;
    }
    auto self = shared_from_this();
    // The flag tells a finished body from one that was cancelled or skipped, since
    // withModeRefresh() returns normally in all three cases. If the user cancels midway, it stays
    // false and so does the result.
    auto completed = std::make_shared<bool>(false);
    Body body = [self, afterStep = std::move(afterStep), completed] {
        RefreshBody refresh = [self, afterStep, completed](std::shared_ptr<ModeRefresh> token) {
            return refreshAllBody(self, std::move(token), afterStep, completed);
        };
        return withModeRefresh(self, std::move(refresh));
    };
    QString operation = QStringLiteral("refresh");
    co_await exclusive(std::move(body), std::move(operation), false);
    co_return *completed && !self->m_error;
}

// Takes the tunnel down, refreshes both subscriptions, then runs the caller's extra step. A failed
// disconnection ends it at once; failures of the later two are gathered and reported together at
// the end.
QCoro::Task<void> QuilController::refreshAllBody(std::shared_ptr<QuilController> self,
                                                 std::shared_ptr<ModeRefresh> token, AfterStep afterStep,
                                                 std::shared_ptr<bool> completed) {
    token->check();
    if (self->m_state != TunnelState::disconnected) {
        // New modes are taken only with the tunnel down, so nothing runs on a list that changed
        // under it.
        self->m_state = TunnelState::disconnecting;
        self->notify();
        self->m_quality.stop();
        ErrorPtr unconfirmed;
        try {
            co_await self->m_gateway->disconnect();
        } catch (...) {
            unconfirmed = ErrorPtr::current();
        }
        if (unconfirmed) {
            // The tunnel can't be taken as down, so the shown state returns to the core's last one
            // and nothing is fetched.
            self->m_state = self->m_coreTunnelState;
            throw SubscriptionException(kRefreshNotStarted, unconfirmed);
        }
        self->coreState(TunnelState::disconnected);
    }
    token->check();

    QStringList sentences;
    // Logs the cause in full but keeps just a sentence for the user, so the extra step still runs
    // after a failed refresh.
    const auto recordFailure = [&sentences](const ErrorPtr& failure, const QString& sentence) {
        AppLog::record(AppEvent::operationFailed,
                       {.action = QStringLiteral("refresh"), .error = failure, .stack = failure->trace()});
        sentences.append(sentence);
    };
    ErrorPtr failure;
    try {
        // Passing false fetches regardless of age or pause; an external subscription is included
        // only if there is one.
        co_await refreshSubscriptions(self, token, false);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        // Checked before recording, so a cancelled refresh leaves no failure in the log and no
        // sentence.
        token->check();
        recordFailure(failure, kModesNotRefreshed);
    }
    token->check();
    if (afterStep) {
        ErrorPtr stepFailure;
        try {
            auto step = afterStep();
            co_await std::move(step);
        } catch (...) {
            stepFailure = ErrorPtr::current();
        }
        if (stepFailure) {
            token->check();
            recordFailure(stepFailure, kUpdateCheckFailed);
        }
    }
    token->check();
    if (!sentences.isEmpty()) {
        // If both steps failed, the message is kModesNotRefreshed, a space, kUpdateCheckFailed and
        // then kRepeatRefresh. Throwing here also leaves the completed flag false.
        throw SubscriptionException(sentences.join(QLatin1Char(' ')) + kRepeatRefresh);
    }
    *completed = true;
}

QCoro::Task<bool> QuilController::importExternalSubscription(QString link) {
    if (!canSelect() || isDisposed()) {
        co_return false;
    }
    auto self = shared_from_this();
    auto done = std::make_shared<bool>(false);
    Body body = [self, link = std::move(link), done] { return importBody(self, link, done); };
    QString operation = QStringLiteral("external-import");
    co_await exclusive(std::move(body), std::move(operation), false);
    co_return *done;
}

// Runs without a refresh token, so cancelModeRefresh() does not reach an import. Any failure
// before the end leaves the flag false and the previous external subscription in memory.
QCoro::Task<void> QuilController::importBody(std::shared_ptr<QuilController> self, QString link,
                                             std::shared_ptr<bool> done) {
    const QString url = externalSubscriptionUrl(link);
    auto fetching = self->m_externalSource->fetch(url);
    ExternalSubscriptionSnapshot snapshot = co_await std::move(fetching);
    if (snapshot.url != url) {
        throw SubscriptionException(kExternalUnverified);
    }
    if (self->m_prepareModes) {
        auto preparing = self->m_prepareModes(snapshot.modes);
        co_await std::move(preparing);
    }
    auto choice = self->chooseModes(combineModes(self->m_ownedSnapshot, snapshot), self->m_selectedId);
    self->m_externalStore->save(snapshot, choice);
    if (self->m_ownedSnapshot) {
        auto saving = self->m_subscriptionStore->save(*self->m_ownedSnapshot, choice);
        co_await std::move(saving);
    }
    // Replaces an earlier external subscription outright: there is one slot. The pause is cleared
    // because it belonged to fetches of the earlier snapshot.
    self->m_externalSnapshot = std::move(snapshot);
    self->m_selectedId = std::move(choice);
    self->m_externalRetryNotBefore.reset();
    *done = true;
}

QCoro::Task<bool> QuilController::removeExternalSubscription() {
    // With no external subscription there is nothing to remove, and the answer is false, not an
    // error.
    if (!canSelect() || !m_externalSnapshot || isDisposed()) {
        co_return false;
    }
    auto self = shared_from_this();
    auto done = std::make_shared<bool>(false);
    Body body = [self, done] { return removeBody(self, done); };
    QString operation = QStringLiteral("external-remove");
    co_await exclusive(std::move(body), std::move(operation), false);
    co_return *done;
}

QCoro::Task<void> QuilController::removeBody(std::shared_ptr<QuilController> self, std::shared_ptr<bool> done) {
    // The rule sees what stays listed: the owned modes and the service's catalogue servers, so
    // a selected catalogue server keeps its place.
    auto choice = self->chooseModes(combineModes(self->m_ownedSnapshot, std::nullopt), self->m_selectedId);
    // Saves the new selection first. If this throws, the external subscription is still in its
    // store and in memory, so the removal can be asked for again.
    if (self->m_ownedSnapshot) {
        auto saving = self->m_subscriptionStore->save(*self->m_ownedSnapshot, choice);
        co_await std::move(saving);
    }
    self->m_externalStore->clear();
    self->m_externalSnapshot.reset();
    self->m_externalRetryNotBefore.reset();
    self->m_selectedId = std::move(choice);
    *done = true;
}

}  // namespace quil
