/*
 * Drives a native updater over a method channel and mirrors its state for the update page. Calls
 * go out through `ask`, which reduces a reply to true or false; the updater's progress comes back
 * separately as "status" messages, which `acceptStatus` turns into fields before notifying
 * listeners. A second source, the release checker, supplies the published release and the minimum
 * build. The updater must confirm its configuration before a check is sent. Since each await may
 * outlive the object, coroutines hold a `QPointer` or their own copies and look again after
 * resuming.
 */
#include "app/quil/data/mac_app_updates.h"

#include "app/core/async/spawn.h"
#include "app/core/error/app_error.h"
#include "app/core/logging/logger.h"
#include "app/quil/data/service_origin.h"

#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <limits>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("MacAppUpdates"), LoggerGroup::application);
    return instance;
}

const QRegularExpression& feedPathPattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(/support/app-updates/[a-f0-9]{48}/android-arm64\.json)")));
    return pattern;
}

// One to 40 characters, the first a digit: "1.2.0+45" passes, "v1.2" does not.
const QRegularExpression& versionPattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9][0-9A-Za-z.+-]{0,39}")));
    return pattern;
}

std::optional<QString> textAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

std::optional<double> progressAt(const Json& map) {
    const auto found = map.find("progress");
    if (found == map.end() || !found->is_number()) {
        return std::nullopt;
    }
    const double value = found->get<double>();
    // Tested before the clamp, which would hand NaN back unchanged. After it, 1.7 becomes 1 and
    // -0.2 becomes 0.
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return std::clamp(value, 0.0, 1.0);
}

std::optional<std::int64_t> bytesAt(const Json& map) {
    const auto found = map.find("bytes");
    if (found == map.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    // The JSON library keeps unsigned integers apart from signed ones. Reading 2^63 straight as
    // signed would overflow, so it is refused first; zero and negative counts also come out as no
    // value.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return value >= 1 ? std::optional(static_cast<std::int64_t>(value)) : std::nullopt;
    }
    const auto value = found->get<std::int64_t>();
    return value >= 1 ? std::optional(value) : std::nullopt;
}

// The updater's answer as a truth value: only true is true.
bool isTrue(const Json& reply) {
    return reply.is_boolean() && reply.get<bool>();
}

// An `AppError` from the channel, like a reply other than true, comes back as plain false, so
// callers need no handler for it.
QCoro::Task<bool> ask(MethodChannel channel, QString method, Json arguments, Duration limit) {
    Json reply;
    try {
        reply = co_await channel.invoke(method, std::move(arguments), limit);
    } catch (const AppError& error) {
        logger().warning(QStringLiteral("native updater's %1 failed: %2").arg(method, error.toString()));
        co_return false;
    }
    co_return isTrue(reply);
}

QCoro::Task<bool> configure(MethodChannel channel, QString appcast) {
    Json arguments{{"feed", appcast.toStdString()}, {"customPage", true}};
    const bool confirmed =
        co_await ask(std::move(channel), QStringLiteral("configure"), std::move(arguments), MacAppUpdates::kConfigureLimit);
    // Also covers a reply that arrived but was not true, which `ask` does not log.
    if (!confirmed) {
        logger().warning(QStringLiteral("Native updater configuration failed"));
    }
    co_return confirmed;
}

// Hands a check's answer to its waiters; the check itself never fails.
QCoro::Task<void> settle(QCoro::Task<bool> check, Completer<bool> done) {
    done.complete(co_await std::move(check));
}

}  // namespace

QString MacAppUpdates::defaultFeedLink() {
    return ServiceOrigin::current().httpsOrigin() + QStringLiteral("/support/app-updates/") +
           QLatin1String(kDefaultFeedSegment) + QStringLiteral("/android-arm64.json");
}

QString MacAppUpdates::macAppcastFor(const QString& feedLink) {
    const QUrl feed(feedLink, QUrl::StrictMode);
    const ServiceOrigin& origin = ServiceOrigin::current();
    // The encoded path is judged, so an escaped character never passes for the digit it stands for.
    const bool valid = feed.isValid() && feed.scheme() == QStringLiteral("https") && feed.userInfo().isEmpty() &&
                       !feed.hasQuery() && !feed.hasFragment() && origin.isHost(feed.host()) &&
                       feed.port(443) == origin.port &&
                       feedPathPattern().match(feed.path(QUrl::FullyEncoded)).hasMatch();
    if (!valid) {
        throw FormatException(QStringLiteral("Invalid update channel"));
    }
    // Resolving against the feed replaces its last segment, so a plain file name lands beside
    // android-arm64.json in the same 48-digit directory.
    return feed.resolved(QUrl(QLatin1String(kAppcastFile))).toString(QUrl::FullyEncoded);
}

// A bad feed link throws while the members are being set up, before the handler or the listener is
// registered.
MacAppUpdates::MacAppUpdates(const QString& feedLink, std::unique_ptr<IosUpdateController> checker,
                             MethodChannel channel, QObject* parent)
    : DesktopAppUpdates(parent),
      m_checker(std::move(checker)),
      m_appcast(macAppcastFor(feedLink)),
      m_channel(std::move(channel)) {
    // The handler holds a weak pointer, so a message that arrives after destruction finds null
    // instead of a dead object.
    m_channel.setHandler([self = QPointer(this)](MethodCall call) { return receive(self, std::move(call)); });
    // The release and installed build feed `version`, the notes' fallback and `requiresUpdate`.
    m_policyListening = m_checker->addListener([this]() { notifyListeners(); });
}

MacAppUpdates::~MacAppUpdates() = default;

// The version from the updater's last status wins over the release checker's.
std::optional<QString> MacAppUpdates::version() const {
    if (m_version) {
        return m_version;
    }
    if (const auto& release = m_checker->release()) {
        return release->version();
    }
    return std::nullopt;
}

// The minimum itself is still accepted: with a minimum of 120, build 120 may stay and 119 must
// update. Without a known release nothing is required.
bool MacAppUpdates::requiresUpdate() const {
    const auto& release = m_checker->release();
    return release && m_checker->installedBuild() < release->minSupportedCode();
}

std::optional<IosPublishedRelease> MacAppUpdates::publishedRelease() const {
    return m_checker->release();
}

// Lets one check run at a time. An automatic request shares the answer of a running check; a
// manual one waits for it to end and then starts its own.
QCoro::Task<bool> MacAppUpdates::check(UpdateCheckKind kind) {
    if (isDisposed()) {
        co_return false;
    }
    QPointer<MacAppUpdates> self(this);
    if (m_inFlight && !m_inFlight->isReady()) {
        // A copy, because `m_inFlight` may be replaced, or the object destroyed, during the wait.
        const SharedFuture<bool> running = *m_inFlight;
        const bool result = co_await running;
        if (kind == UpdateCheckKind::automatic) {
            co_return result;
        }
        // The user asked after that check had started: the updater checks again for them.
        if (!self || self->isDisposed()) {
            co_return false;
        }
        // Goes through `check` again rather than `run`: another waiter may have resumed first and
        // started a check, which must then be waited for too.
        co_return co_await self->check(kind);
    }
    Completer<bool> done;
    // Published before `run` starts, as the task begins executing at once; a nested call made
    // meanwhile then finds this check and joins it.
    m_inFlight = done.future();
    settle(run(kind), done);
    co_return co_await done.future();
}

QCoro::Task<bool> MacAppUpdates::run(UpdateCheckKind kind) {
    // Runs alongside and does not affect the result returned here; its news arrives through the
    // listener set in the constructor.
    spawn(m_checker->check(kind));
    QPointer<MacAppUpdates> self(this);
    const MethodChannel channel = m_channel;
    // Sent once and shared: after a success, later checks await the finished future and go
    // straight on.
    if (!m_configuration) {
        m_configuration = SharedFuture<bool>::fromTask(configure(channel, m_appcast));
    }
    const SharedFuture<bool> configuration = *m_configuration;
    const bool configured = co_await configuration;
    if (!self) {
        co_return false;
    }
    if (!configured) {
        // Sent again by the next check; a newer configuration of another check stays.
        if (self->m_configuration && self->m_configuration->state() == configuration.state()) {
            self->m_configuration.reset();
        }
        co_return false;
    }
    if (self->isDisposed()) {
        co_return false;
    }
    Json arguments{{"manual", kind == UpdateCheckKind::manual}};
    co_return co_await ask(channel, QStringLiteral("check"), std::move(arguments), kCheckLimit);
}

QCoro::Task<bool> MacAppUpdates::performAction() {
    if (isDisposed()) {
        co_return false;
    }
    QPointer<MacAppUpdates> self(this);
    // After an error there is nothing to act on, so a manual check comes first. The phase is then
    // read afresh: if a status moved it to `available` meanwhile, the download starts in this same
    // call; if it is neither `ready` nor `available`, the answer is false.
    if (m_phase == DesktopUpdatePhase::error) {
        const bool checked = co_await check(UpdateCheckKind::manual);
        if (!checked || !self || self->isDisposed()) {
            co_return false;
        }
    }
    QString method;
    if (self->m_phase == DesktopUpdatePhase::ready) {
        method = QStringLiteral("install");
    } else if (self->m_phase == DesktopUpdatePhase::available) {
        method = QStringLiteral("download");
    } else {
        co_return false;
    }
    const auto offered = self->version();
    // An unknown version is sent as JSON null, so the key is present either way.
    Json arguments{{"version", offered ? Json(offered->toStdString()) : Json()}};
    co_return co_await ask(self->m_channel, method, std::move(arguments), kCallLimit);
}

QCoro::Task<bool> MacAppUpdates::cancelDownload() {
    if (isDisposed()) {
        co_return false;
    }
    Json none;
    co_return co_await ask(m_channel, QStringLiteral("cancelDownload"), std::move(none), kCallLimit);
}

QCoro::Task<bool> MacAppUpdates::show() {
    if (isDisposed()) {
        co_return false;
    }
    Json none;
    co_return co_await ask(m_channel, QStringLiteral("show"), std::move(none), kCallLimit);
}

// Each message is answered with null, even one that is ignored. The weak pointer is a parameter,
// so the coroutine keeps its own copy.
QCoro::Task<Json> MacAppUpdates::receive(QPointer<MacAppUpdates> self, MethodCall call) {
    if (self && !self->isDisposed() && call.method == QStringLiteral("status")) {
        self->acceptStatus(call.arguments);
    }
    co_return Json();
}

void MacAppUpdates::acceptStatus(const Json& status) {
    if (!status.is_object()) {
        return;
    }
    const auto phaseName = textAt(status, "phase");
    const auto phase = phaseName ? updatePhaseNamed(*phaseName) : std::nullopt;
    // An unknown phase discards the whole status and leaves the previous state standing.
    if (!phase) {
        return;
    }
    // From here the status replaces everything: a field that is absent or malformed is cleared,
    // not carried over. Listeners are told once at the end, so they don't see a half-updated mix.
    m_phase = *phase;
    const auto stageName = textAt(status, "stage");
    m_stage = stageName ? transferStageNamed(*stageName) : std::nullopt;
    const auto failureName = textAt(status, "failureCode");
    m_failureCode = failureName ? failureCodeNamed(*failureName) : std::nullopt;
    m_progress = progressAt(status);
    const auto version = textAt(status, "version");
    // A malformed version is dropped, which makes `version` fall back to the published release.
    m_version = version && versionPattern().match(*version).hasMatch() ? version : std::nullopt;
    // A longer text is dropped whole: a cut one would read as complete.
    const auto notes = textAt(status, "notes");
    m_notes = notes && notes->size() <= kMostNotesLength ? *notes : QString();
    m_bytes = bytesAt(status);
    notifyListeners();
}

void MacAppUpdates::disposed() {
    m_channel.setHandler({});
    // Cancelled before the checker is disposed, so nothing it reports while closing reaches this
    // object's listeners.
    m_policyListening.cancel();
    m_checker->dispose();
}

}  // namespace quil
