/*
 * Runs the report console's work as coroutines: a plain public method checks what it can, then
 * starts a static coroutine that holds the controller through a shared_ptr. A grant adopted by
 * checkAccess or runActivation is handed to the backend by the later list and detail reads, which
 * first ask again for the installed build. Both reads carry the grant pointer and the generation
 * they began with, and store an answer only while isCurrent accepts the pair. When a failure says
 * that access is lost, loseAccess clears the state and sees to the revocation.
 */
#include "app/quil/domain/black_box_controller.h"

#include "app/core/async/main_thread.h"
#include "app/core/async/spawn.h"
#include "app/core/logging/logger.h"

#include <algorithm>

namespace quil {
namespace {

const QString kCheckFailed = QStringLiteral("Не удалось проверить доступ. Повторите попытку.");
const QString kCodeRefused = QStringLiteral("Введите четырёхзначный код.");
// Thrown inside a BlackBoxException instead of being passed as a fallback, so messageOf prefers it
// to kActivationFailed. kCodeAgain works the same way in the two reads.
const QString kAppUpdated = QStringLiteral("Приложение обновлено. Откройте раздел ещё раз.");
const QString kActivationFailed = QStringLiteral("Не удалось активировать доступ. Попробуйте позже.");
const QString kCodeAgain = QStringLiteral("После обновления нужно снова ввести код.");
const QString kListFailed = QStringLiteral("Не удалось загрузить обращения. Попробуйте позже.");
const QString kDetailFailed = QStringLiteral("Не удалось загрузить диагностику. Повторите попытку.");
const QString kNotificationsFailed = QStringLiteral("Не удалось включить уведомления. Повторите попытку.");

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("BlackBoxController"), LoggerGroup::application);
    return instance;
}

// An already completed future lets a call with nothing to do be awaited like one that started
// work.
SharedFuture<void> completed() {
    Completer<void> done;
    done.complete();
    return done.future();
}

// Four ASCII digits; digits of other scripts are refused, as the service reads only these.
bool isActivationCode(const QString& code) {
    // The size counts UTF-16 units, one for each accepted digit: "0427" passes, "427" and "04 27"
    // do not. Spaces must be gone before this check.
    return code.size() == 4 &&
           std::ranges::all_of(code, [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

bool isReportKind(const QString& kind) {
    return kind == QLatin1String("all") || kind == QLatin1String("feedback") || kind == QLatin1String("error") ||
           kind == QLatin1String("server");
}

// The sentence of the console's own failure, else `fallback`.
QString messageOf(const ErrorPtr& failure, const QString& fallback) {
    // A failure of another type keeps its technical text for the log: the FormatException "Invalid
    // activation" shows the operator kActivationFailed.
    if (const auto* console = failure.as<BlackBoxException>()) {
        return console->message();
    }
    return fallback;
}

// A failure that is no BlackBoxException counts as passing trouble: the grant stays and the read
// can be tried again.
bool losesAccess(const ErrorPtr& failure) {
    const auto* console = failure.as<BlackBoxException>();
    return console != nullptr && console->accessLost();
}

}  // namespace

// Starts nothing. The operations call shared_from_this(), which needs an owning shared_ptr, and
// there is none yet while the constructor runs.
BlackBoxController::BlackBoxController(std::shared_ptr<DetailedBlackBoxBackend> backend, InstalledBuild installedBuild,
                                       std::shared_ptr<BlackBoxStore> store, std::shared_ptr<BlackBoxPush> push)
    : m_backend(std::move(backend)),
      m_store(std::move(store)),
      m_push(std::move(push)),
      m_installedBuild(std::move(installedBuild)) {}

BlackBoxController::~BlackBoxController() = default;

// m_loaded is false for the whole of checkAccess, so a grant being checked does not count yet.
// With m_build at "1.4.0+13", a grant for "1.4.0+12" does not count either.
bool BlackBoxController::activated() const {
    return m_loaded && m_grant && m_build && m_grant->build() == *m_build;
}

bool BlackBoxController::hasMore() const {
    return activated() && m_nextCursor.has_value();
}

std::optional<BlackBoxReportDetails> BlackBoxController::detailFor(const QString& id) const {
    if (!activated()) {
        return std::nullopt;
    }
    // A linear search is enough for at most kMostCachedDetails entries, and the vector keeps their
    // age order, which eviction relies on.
    const auto found = std::ranges::find(m_details, id, &std::pair<QString, BlackBoxReportDetails>::first);
    if (found == m_details.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<QString> BlackBoxController::detailError(const QString& id) const {
    if (!activated()) {
        return std::nullopt;
    }
    const auto found = m_detailErrors.find(id);
    return found == m_detailErrors.end() ? std::nullopt : std::optional<QString>(found->second);
}

bool BlackBoxController::detailLoading(const QString& id) const {
    return activated() && m_detailLoads.contains(id);
}

QString BlackBoxController::toString() const {
    const auto flag = [](bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); };
    return QStringLiteral("BlackBoxController(loaded: %1, activated: %2, busy: %3, reports: %4, kind: %5)")
        .arg(flag(m_loaded), flag(activated()), flag(m_busy), QString::number(m_reports.size()), m_reportKind);
}

// A coroutine can outlive disposal because it holds a Self, and it still calls this at its end;
// the check keeps that from reaching listeners.
void BlackBoxController::notify() {
    if (!isDisposed()) {
        notifyListeners();
    }
}

// Raising the generation turns reads in flight stale. Their futures leave the map here, but each
// read still completes its own, so those who wait on it are not stranded.
void BlackBoxController::clearDetails() {
    ++m_generation;
    m_details.clear();
    m_detailErrors.clear();
    m_detailLoads.clear();
}

// Leaves m_loaded and m_build as they are, so after lost access a new code can be entered without
// another initialisation. The detail state is not touched; loseAccess and checkAccess clear it
// themselves.
void BlackBoxController::dropGrant() {
    m_grant.reset();
    m_reports.clear();
    m_nextCursor.reset();
    m_notificationsEnabled = false;
}

void BlackBoxController::disposed() {
    clearDetails();
}

// The grants are compared by pointer, not by content. A read that began at generation 3 is refused
// once clearDetails has raised it to 4.
bool BlackBoxController::isCurrent(const Grant& grant, std::uint64_t generation) const {
    return !isDisposed() && activated() && m_grant == grant && m_generation == generation;
}

std::optional<BlackBoxReportKind> BlackBoxController::kindFilter() const {
    if (m_reportKind == QLatin1String("all")) {
        return std::nullopt;
    }
    return blackBoxReportKindNamed(m_reportKind);
}

// --- initialisation -----------------------------------------------------------------------------

SharedFuture<void> BlackBoxController::initialize() {
    if (m_initialization) {
        return *m_initialization;
    }
    Completer<void> done;
    // Remembered before the run starts: a run that ends at once forgets itself again.
    m_initialization = done.future();
    spawn(checkAccess(shared_from_this(), done));
    return done.future();
}

QCoro::Task<void> BlackBoxController::checkAccess(Self self, Completer<void> done) {
    // The run is forgotten before its future completes, so a waiter that calls initialize() on
    // completion starts a new check instead of getting the finished one.
    const auto finish = [&self, &done]() {
        if (self->m_initialization && self->m_initialization->state() == done.future().state()) {
            self->m_initialization.reset();
        }
        done.complete();
    };
    // With other work under way the future completes without a check, and m_loaded keeps its
    // value.
    if (self->m_busy || self->isDisposed()) {
        finish();
        co_return;
    }
    self->m_busy = true;
    // From here activated() is false, so detail reads still running cannot store their answers
    // while the grant is in question.
    self->m_loaded = false;
    self->clearDetails();
    self->m_error.reset();
    self->notify();

    // A catch handler may not contain co_await, so the failure is carried out of it and dealt with
    // below. The other coroutines do the same.
    ErrorPtr failure;
    try {
        const QString build = co_await self->m_installedBuild();
        // Thrown before m_build is assigned: an unknown build must not become the value grants are
        // compared with.
        if (build.isEmpty()) {
            throw StateError(QStringLiteral("The installed build is unknown"));
        }
        self->m_build = build;
        const std::optional<BlackBoxSession> stored = co_await self->m_store->load();
        // Plain text equality, so a downgrade ends a grant just as an update does.
        if (stored && stored->build() == build) {
            self->m_grant = std::make_shared<const BlackBoxSession>(*stored);
            // A push failure comes back as false and does not reach the catch below, where it
            // would cost the grant. Activation and enableNotifications pass `request` instead of
            // `assumed`.
            self->m_notificationsEnabled = co_await enablePush(self, *stored, BlackBoxPermission::assumed);
        } else {
            self->dropGrant();
            co_await self->m_push->disable();
            if (stored) {
                // Issued for another build: useless now, and still valid at the service.
                logger().info(QStringLiteral("Retiring the console grant of %1").arg(stored->toString()));
                co_await self->m_store->retire(*stored);
            }
        }
        // Comes after the retirement above, so a grant queued just now is revoked in this same
        // run.
        co_await drainRevocations(self);
        // Set last: a failure in an earlier step leaves it false, and activate() then does nothing
        // until a later check succeeds.
        self->m_loaded = true;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        logger().warning(QStringLiteral("Console access could not be checked"), failure);
        // Forgets the grant in memory only. Nothing is retired here, so a grant still in the store
        // can be found by the next initialisation.
        self->dropGrant();
        try {
            co_await self->m_push->disable();
        } catch (...) {
            // Notifications may stay on for a grant the console no longer uses; the next
            // initialisation turns them off again.
        }
        self->m_error = kCheckFailed;
    }
    // The gate opens before the future completes, so a waiter can go straight on to another
    // operation.
    self->m_busy = false;
    finish();
    self->notify();
}

QCoro::Task<void> BlackBoxController::drainRevocations(Self self) {
    // Stands outside the try below: a queue that cannot be read fails the whole check, while a
    // failed revocation only ends the draining.
    const std::vector<BlackBoxSession> queued = co_await self->m_store->pendingRevocations();
    for (const BlackBoxSession& grant : queued) {
        ErrorPtr failure;
        try {
            co_await self->m_backend->revoke(grant);
            // Acknowledged only after the service has answered. If the app ends between the two
            // calls, the grant is still queued and is revoked again rather than forgotten.
            co_await self->m_store->acknowledgeRevocation(grant);
        } catch (...) {
            failure = ErrorPtr::current();
        }
        if (failure) {
            // The rest stay queued, in order, for the next initialisation.
            logger().warning(QStringLiteral("Revocation of %1 waits for the next start").arg(grant.toString()), failure);
            co_return;
        }
    }
}

// The grant is taken by value: it then lives in the coroutine's frame and does not depend on
// m_grant, which a detail read may reset during the wait.
QCoro::Task<bool> BlackBoxController::enablePush(Self self, BlackBoxSession grant, BlackBoxPermission permission) {
    try {
        co_return co_await self->m_push->enable(std::move(grant), permission);
    } catch (...) {
        logger().warning(QStringLiteral("Report notifications stay off"), ErrorPtr::current());
    }
    co_return false;
}

// --- activation ---------------------------------------------------------------------------------

SharedFuture<void> BlackBoxController::activate(QString code) {
    // runActivation does not look at m_busy again, so this check is what keeps two activations
    // apart.
    if (m_busy || !m_loaded || activated() || isDisposed()) {
        return completed();
    }
    return SharedFuture<void>::fromTask(runActivation(shared_from_this(), std::move(code)));
}

QCoro::Task<void> BlackBoxController::runActivation(Self self, QString code) {
    // "04 27" becomes "0427". A malformed code is refused before the gate shuts and before
    // anything is sent.
    code.remove(QLatin1Char(' '));
    if (!isActivationCode(code)) {
        self->m_error = kCodeRefused;
        self->notify();
        co_return;
    }
    self->m_busy = true;
    self->m_error.reset();
    self->notify();

    const QString build = self->m_build.value_or(QString());
    std::optional<BlackBoxSession> issued;
    bool adopted = false;
    ErrorPtr failure;
    try {
        // The app may have been updated while the code was being typed. Asking now stops the run
        // before the code is sent.
        const QString installed = co_await self->m_installedBuild();
        if (installed != build) {
            throw BlackBoxException(kAppUpdated);
        }
        issued = co_await self->m_backend->activate(build, code);
        // With another build activated() would stay false after adoption. `issued` is already set,
        // so the cleanup below takes the refused grant back.
        if (issued->build() != build || issued->token().isEmpty()) {
            throw FormatException(QStringLiteral("Invalid activation"));
        }
        // Saved before it is adopted: if saving fails, the console does not run on a grant that
        // would be gone after a restart.
        co_await self->m_store->save(*issued);
        self->m_grant = std::make_shared<const BlackBoxSession>(*issued);
        adopted = true;
        self->m_notificationsEnabled = co_await enablePush(self, *issued, BlackBoxPermission::request);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        logger().warning(QStringLiteral("Console activation failed"), failure);
        // Retiring and revoking are tried separately, so a failure of one does not keep the other
        // from running.
        if (issued && !adopted) {
            // A grant the console will not use must not stay valid at the service.
            try {
                co_await self->m_store->retire(*issued);
            } catch (...) {
            }
            try {
                co_await self->m_backend->revoke(*issued);
            } catch (...) {
            }
        }
        self->m_error = messageOf(failure, kActivationFailed);
    }
    // Must come before readReports, which returns at once while m_busy is set. After a failed
    // activation no read follows, so the error just set stays visible.
    self->m_busy = false;
    self->notify();
    if (self->activated()) {
        co_await readReports(self, false);
    }
}

// --- the report list ----------------------------------------------------------------------------

SharedFuture<void> BlackBoxController::refresh() {
    return SharedFuture<void>::fromTask(readReports(shared_from_this(), false));
}

SharedFuture<void> BlackBoxController::loadMore() {
    // Without a cursor an appending read would ask for the first page again.
    if (!activated() || !m_nextCursor) {
        return completed();
    }
    return SharedFuture<void>::fromTask(readReports(shared_from_this(), true));
}

SharedFuture<void> BlackBoxController::setReportKind(QString kind) {
    // Checked ahead of the gate and outside any coroutine, so an unknown kind throws straight at
    // the caller, even while busy.
    if (!isReportKind(kind)) {
        throw ArgumentError(QStringLiteral("Invalid argument (kind): Unknown report category"));
    }
    if (m_busy || !activated() || isDisposed() || kind == m_reportKind) {
        return completed();
    }
    // The kind is set and the list emptied before the read, so reports of the old kind do not
    // stand under the new filter. If the read fails, the new kind remains and refresh() repeats
    // it.
    m_reportKind = std::move(kind);
    m_reports.clear();
    m_nextCursor.reset();
    m_error.reset();
    return SharedFuture<void>::fromTask(readReports(shared_from_this(), false));
}

QCoro::Task<void> BlackBoxController::readReports(Self self, bool append) {
    if (self->m_busy || !self->activated() || self->isDisposed()) {
        co_return;
    }
    self->m_busy = true;
    self->m_error.reset();
    self->notify();
    // Detail reads run outside the gate and may drop m_grant during the waits below. This copy
    // keeps the session alive for the request and shows afterwards whether the answer still
    // belongs here.
    const Grant grant = self->m_grant;
    const std::uint64_t generation = self->m_generation;
    const std::optional<QString> cursor = append ? self->m_nextCursor : std::nullopt;
    const std::optional<BlackBoxReportKind> kind = self->kindFilter();

    ErrorPtr failure;
    try {
        const QString installed = co_await self->m_installedBuild();
        if (installed != self->m_build) {
            // Marked as lost access, so the handling below gives up the grant instead of only
            // showing an error.
            throw BlackBoxException(kCodeAgain, BlackBoxAccess::lost);
        }
        const BlackBoxReportPage page = co_await self->m_backend->filteredPage(*grant, cursor, kind);
        if (self->isCurrent(grant, generation)) {
            // A report already listed is replaced in place and a new one goes to the end: A, B, C
            // with a page of C, D gives A, B, the newer C, D. This keeps ids unique when pages
            // overlap.
            std::vector<BlackBoxReport> merged = append ? self->m_reports : std::vector<BlackBoxReport>();
            for (const BlackBoxReport& report : page.reports) {
                const auto listed = std::ranges::find(merged, report.id, &BlackBoxReport::id);
                if (listed != merged.end()) {
                    *listed = report;
                } else {
                    merged.push_back(report);
                }
            }
            self->m_reports = std::move(merged);
            self->m_nextCursor = page.nextCursor;
        }
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // A failure of a stale read says nothing about the present grant, so it is neither logged nor
    // shown.
    const bool stale = self->isDisposed() || self->m_grant != grant || self->m_generation != generation;
    if (failure && !stale) {
        logger().warning(QStringLiteral("The report list could not be read"), failure);
        if (losesAccess(failure)) {
            co_await loseAccess(self);
        }
        self->m_error = messageOf(failure, kListFailed);
    }
    // Also done for a stale read; otherwise the gate would stay shut.
    self->m_busy = false;
    self->notify();
}

// --- notifications and access -------------------------------------------------------------------

SharedFuture<void> BlackBoxController::enableNotifications() {
    if (m_busy || !activated() || isDisposed()) {
        return completed();
    }
    return SharedFuture<void>::fromTask(switchNotifications(shared_from_this()));
}

QCoro::Task<void> BlackBoxController::switchNotifications(Self self) {
    self->m_busy = true;
    self->m_error.reset();
    self->notify();
    bool buildChanged = false;
    bool failed = false;
    try {
        const QString installed = co_await self->m_installedBuild();
        buildChanged = installed != self->m_build;
        // A detail read may have lost access meanwhile: there is then no grant to enable.
        if (!buildChanged && !self->isDisposed() && self->m_grant) {
            self->m_notificationsEnabled = co_await enablePush(self, *self->m_grant, BlackBoxPermission::request);
        }
    } catch (...) {
        logger().warning(QStringLiteral("Report notifications could not be switched"), ErrorPtr::current());
        failed = true;
    }
    // A failure inside push enable does not arrive here: enablePush has turned it into false, and
    // no error is set for it.
    if (failed) {
        self->m_notificationsEnabled = false;
        self->m_error = kNotificationsFailed;
    }
    self->m_busy = false;
    self->notify();
    // Only after m_busy is cleared, since checkAccess ends at once while another operation holds
    // the gate.
    if (buildChanged && !self->isDisposed()) {
        co_await self->initialize();
    }
}

QCoro::Task<void> BlackBoxController::loseAccess(Self self) {
    // The grant is kept aside and the state cleared before the first wait, so code running
    // meanwhile already finds the console without access.
    const Grant held = self->m_grant;
    self->dropGrant();
    self->clearDetails();
    try {
        co_await self->m_push->disable();
    } catch (...) {
    }
    if (!held) {
        co_return;
    }
    bool retired = true;
    try {
        co_await self->m_store->retire(*held);
    } catch (...) {
        retired = false;
    }
    if (!retired) {
        // Not queued: the service must hear of it now, or the grant stays valid there.
        try {
            co_await self->m_backend->revoke(*held);
        } catch (...) {
        }
    }
}

// --- details ------------------------------------------------------------------------------------

SharedFuture<void> BlackBoxController::loadDetail(QString id, BlackBoxDetailRead read) {
    if (!activated() || isDisposed()) {
        return completed();
    }
    // Tested before the cache and before `force`, so a forced read also joins one that is running.
    if (const auto running = m_detailLoads.find(id); running != m_detailLoads.end()) {
        return running->second;
    }
    if (read == BlackBoxDetailRead::cached && detailFor(id)) {
        return completed();
    }
    const auto listed = std::ranges::find(m_reports, id, &BlackBoxReport::id);
    if (listed == m_reports.end()) {
        return completed();
    }
    Completer<void> done;
    // The old failure goes before the new read is announced, so a report does not show both at
    // once.
    m_detailErrors.erase(id);
    m_detailLoads.emplace(id, done.future());
    // Started after the current step of the event loop, so the caller's own step sees the read as
    // pending before anything of it happens.
    postToMainThread([self = shared_from_this(), report = *listed, grant = m_grant, generation = m_generation, done]() {
        spawn(readDetail(self, report, grant, generation, done));
    });
    notify();
    return done.future();
}

QCoro::Task<void> BlackBoxController::readDetail(Self self, BlackBoxReport report, Grant grant,
                                                 std::uint64_t generation, Completer<void> done) {
    ErrorPtr failure;
    try {
        const QString installed = co_await self->m_installedBuild();
        // Compared with the grant's own build, because an initialisation may have changed m_build
        // since the read was asked for.
        if (installed != grant->build()) {
            throw BlackBoxException(kCodeAgain, BlackBoxAccess::lost);
        }
        // Checked before the request, to spare one whose answer would be dropped, and again after
        // it, because the state can change during the wait.
        if (self->isCurrent(grant, generation)) {
            BlackBoxReportDetails details = co_await self->m_backend->detail(*grant, report.id);
            if (self->isCurrent(grant, generation)) {
                // cacheDetails takes its key from the answer, so a mismatch would be filed under
                // another report.
                if (details.report.id != report.id) {
                    throw FormatException(QStringLiteral("Mismatched report detail"));
                }
                self->cacheDetails(std::move(details));
            }
        }
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure && self->isCurrent(grant, generation)) {
        logger().warning(QStringLiteral("The details of a report could not be read"), failure);
        if (losesAccess(failure)) {
            co_await loseAccess(self);
            // Goes to the general error, because detailError() answers nothing once the console is
            // no longer activated.
            self->m_error = messageOf(failure, kDetailFailed);
        } else {
            self->m_detailErrors.insert_or_assign(report.id, messageOf(failure, kDetailFailed));
        }
    }
    // After a clearing, an entry under this id can belong to a newer read and must stay.
    if (self->m_generation == generation) {
        self->m_detailLoads.erase(report.id);
    }
    self->notify();
    done.complete();
}

void BlackBoxController::cacheDetails(BlackBoxReportDetails details) {
    const QString id = details.report.id;
    // Removing the old entry first makes a read repeated by `force` the newest, and keeps it from
    // pushing out another report.
    std::erase_if(m_details, [&id](const auto& entry) { return entry.first == id; });
    // With 24 entries held, the oldest goes and the new one brings the count back to 24.
    while (m_details.size() >= kMostCachedDetails) {
        m_details.erase(m_details.begin());
    }
    m_details.emplace_back(id, std::move(details));
}

// --- open requests ------------------------------------------------------------------------------

void BlackBoxController::requestOpen() {
    if (isDisposed()) {
        return;
    }
    // Stays set until consumeOpen(), so a screen that starts listening later can still find the
    // request. It depends on neither the grant nor the gate.
    m_openRequested = true;
    notify();
}

void BlackBoxController::consumeOpen() {
    m_openRequested = false;
}

}  // namespace quil
