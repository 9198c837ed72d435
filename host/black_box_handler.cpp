/*
 * Keeps the support console's state in small JSON files and answers the app's calls about it,
 * while a timer looks for new reports. The handler only picks an operation by method name; the
 * work is done by a shared state object, so a coroutine waiting on the bus or the network can
 * finish after the handler is gone. Grants, queue and notification setting are read from their
 * files anew by each operation, which makes the files the one record; only the identity is cached.
 * After a wait, code must test for closing and read the setting again, since either may have
 * changed.
 */
#include "host/black_box_handler.h"

#include "app/core/async/spawn.h"
#include "app/core/error/app_error.h"
#include "app/core/files/atomic_file.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_endpoint.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/utils/random_id.h"
#include "app/quil/data/black_box_io.h"
#include "app/quil/data/service_settings.h"
#include "app/utils/bounded_json.h"
#include "host/desktop_notifications.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Far above any file of the handler's: a grant, 32 of them, an identity, 100 report ids.
constexpr qint64 kMostFileBytes = 64 * 1024;
constexpr int kMostFileDepth = 4;
// The part of the device id that log lines show: its first 16 characters, in capitals.
constexpr qsizetype kDeviceCodeLength = 16;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("BlackBoxHandler"), LoggerGroup::infrastructure);
    return instance;
}

QString pathText(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Says nothing of the path or the cause; callers log both before they throw this.
PlatformException storeFailure() {
    return PlatformException(QStringLiteral("STORE_FAILED"), QStringLiteral("The console's state cannot be kept"));
}

// The JSON of a private file; none when there is no such file. A file that cannot be read, is too
// large or holds no bounded JSON throws FormatException. Never quotes the file.
std::optional<Json> readDocument(const fs::path& path) {
    QFile file(pathText(path));
    // Opening comes first and existence is asked about only after a failure, so a missing file is
    // an ordinary "none" while one that is there but cannot be opened is an error.
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists()) {
            return std::nullopt;
        }
        throw FormatException(QStringLiteral("cannot open: %1").arg(file.errorString()));
    }
    // One byte more than allowed is asked for, so an oversized file shows itself without being
    // read whole: 65536 bytes pass, while a file of 65537 or more yields 65537 and is refused
    // below.
    const QByteArray bytes = file.read(kMostFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        throw FormatException(QStringLiteral("cannot read: %1").arg(file.errorString()));
    }
    if (bytes.size() > kMostFileBytes) {
        throw FormatException(QStringLiteral("too large"));
    }
    auto parsed = parseBoundedJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                   kMostFileDepth);
    if (!parsed) {
        throw FormatException(QStringLiteral("not JSON"));
    }
    return parsed;
}

// Moves a file that cannot be used out of the way, so that the state starts anew and the old
// bytes stay for whoever wants to look at them.
void setAside(const fs::path& path, const QString& why) {
    fs::path aside = path;
    // Appended to the name, so "grant.json" becomes "grant.json.unreadable" in the same folder.
    // The rename replaces an earlier file of that name, so only the latest one set aside is kept.
    aside += ".unreadable";
    std::error_code error;
    fs::rename(path, aside, error);
    // The file then stays where it is. The caller still reads it as none, and the next read goes
    // through the same steps again.
    if (error) {
        logger().warning(QStringLiteral("%1 cannot be used (%2) nor set aside: %3")
                             .arg(pathText(path), why, QString::fromStdString(error.message())));
        return;
    }
    logger().warning(QStringLiteral("%1 cannot be used (%2): set aside as %3, starting anew")
                         .arg(pathText(path), why, pathText(aside)));
}

// The file's value when `usable` accepts it; none when there is no file. A file that cannot be
// read or fails the test is set aside and reads as none.
std::optional<Json> readKept(const fs::path& path, bool (*usable)(const Json&)) {
    std::optional<Json> value;
    try {
        value = readDocument(path);
    } catch (const FormatException& error) {
        setAside(path, error.message());
        return std::nullopt;
    }
    // JSON of the wrong shape ends like broken JSON, so callers may take the returned value apart
    // without testing it again.
    if (value && !usable(*value)) {
        setAside(path, QStringLiteral("not of its form"));
        return std::nullopt;
    }
    return value;
}

// Throws STORE_FAILED when the write fails, so a caller must change what it holds in memory only
// after this returns.
void writeKept(const fs::path& path, const Json& value) {
    fs::path pending = path;
    pending += ".pending";
    try {
        AtomicFile::write(pathText(path), pathText(pending), QByteArray::fromStdString(value.dump()));
    } catch (const AppError& error) {
        logger().warning(QStringLiteral("cannot store %1: %2").arg(pathText(path), error.toString()));
        throw storeFailure();
    }
}

// Whether there was a file to remove.
bool removeKept(const fs::path& path) {
    std::error_code error;
    // A file that is not there gives false with no error set, so removing twice is no failure;
    // only a real error reaches the throw below.
    const bool removed = fs::remove(path, error);
    if (error) {
        logger().warning(
            QStringLiteral("cannot remove %1: %2").arg(pathText(path), QString::fromStdString(error.message())));
        throw storeFailure();
    }
    return removed;
}

// Turns the parser's exception into "none", which lets one function serve stored files, nested
// values and the app's arguments.
std::optional<BlackBoxSession> grantOf(const Json& map) {
    try {
        return session(map);
    } catch (const FormatException&) {
        return std::nullopt;
    }
}

bool isGrant(const Json& value) {
    return grantOf(value).has_value();
}

// A grant the app sent; anything else is the caller's mistake.
BlackBoxSession grantArgument(const Json& arguments) {
    auto grant = grantOf(arguments);
    if (!grant) {
        throw PlatformException(QStringLiteral("INVALID_ARGS"), QStringLiteral("A Black Box grant is expected"));
    }
    return *grant;
}

// Judges the file as a whole: one entry that is no grant, or a 33rd entry, makes readKept set all
// of it aside. An empty array is a good queue.
bool isQueue(const Json& value) {
    return value.is_array() && value.size() <= BlackBoxHandler::kMostRevocations && std::ranges::all_of(value, isGrant);
}

// A missing key and a value that is not text both read as an empty string.
QString textAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    return found != map.end() && found->is_string() ? QString::fromStdString(found->get_ref<const std::string&>())
                                                    : QString();
}

bool isIdentity(const Json& value) {
    return value.is_object() && isBlackBoxDeviceId(textAt(value, "id")) && isBlackBoxToken(textAt(value, "secret"));
}

// The identity's two texts alone, whatever else the file held.
Json identityMap(const Json& value) {
    // `at` throws on a missing key, so this is only for values that isIdentity has accepted.
    return Json{{"id", value.at("id")}, {"secret", value.at("secret")}};
}

QString deviceCode(const Json& identity) {
    return textAt(identity, "id").left(kDeviceCodeLength).toUpper();
}

// A new identity from the system's secure random source: 32 bytes of id in lower-case hex, 32
// bytes of secret in unpadded base64url (43 characters).
Json makeIdentity() {
    std::array<unsigned char, 64> bytes{};
    // Anything but 1 means the buffer was not filled with random bytes. Going on would make an
    // identity out of the zeros it was initialised with.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw PlatformException(QStringLiteral("IDENTITY_FAILED"),
                                QStringLiteral("The secure random source is unavailable"));
    }
    const QString id = toLowerHex(bytes.data(), 32);
    const QByteArray secret = QByteArray(reinterpret_cast<const char*>(bytes.data()) + 32, 32)
                                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // Wipes the raw secret from the stack. A plain memset could be dropped by the compiler, as the
    // array is not read again.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Json{{"id", id.toStdString()}, {"secret", secret.toStdString()}};
}

// The identity of a file handed in, which must be the user's own regular file, closed to others.
std::optional<Json> handedIdentity(const fs::path& file) {
    // Logs the reason and gives back "none", so each `return refuse(...)` both reports and ends
    // the function. The reasons speak of the file's state, not of its contents.
    const auto refuse = [&file](const QString& why) {
        logger().warning(QStringLiteral("%1 names %2, which %3: the device's own identity is used")
                             .arg(QLatin1String(BlackBoxHandler::kIdentityVariable), pathText(file), why));
        return std::nullopt;
    };
    struct stat info {};
    // Follows symbolic links, so the tests below apply to the file a link leads to.
    if (::stat(file.c_str(), &info) != 0) {
        return refuse(QStringLiteral("cannot be found"));
    }
    // The mask 077 picks the group's and others' permission bits: 0600 & 077 is 0 and passes, 0640
    // & 077 is 040 and is refused.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        return refuse(QStringLiteral("is not a file of this user's closed to others"));
    }
    std::optional<Json> value;
    try {
        // Read without readKept on purpose of ownership: this file belongs to whoever handed it
        // in, so a bad one is refused but not renamed.
        value = readDocument(file);
    } catch (const FormatException& error) {
        return refuse(error.message());
    }
    if (!value || !isIdentity(*value)) {
        return refuse(QStringLiteral("holds no device identity"));
    }
    return identityMap(*value);
}

// Whether notifications are on, for which grant, and which reports the last check listed (none
// until a first check succeeded: the reports listed then are not news).
struct NotificationSetting {
    BlackBoxSession grant;
    std::optional<std::vector<QString>> seen;

    Json toJson() const {
        // Null and an empty array mean different things. Null says no check has succeeded yet, so
        // the first list is taken in silently; an empty array says a check found no reports, so
        // the next one to appear is news.
        Json listed = nullptr;
        if (seen) {
            listed = Json::array();
            for (const QString& id : *seen) {
                listed.push_back(id.toStdString());
            }
        }
        return Json{{"grant", quil::grant(grant)}, {"seen", std::move(listed)}};
    }

    static std::optional<NotificationSetting> fromJson(const Json& value) {
        if (!value.is_object() || !value.contains("grant") || !value.contains("seen")) {
            return std::nullopt;
        }
        auto grant = grantOf(value.at("grant"));
        const Json& listed = value.at("seen");
        // The size of a JSON null is 0, so the limit bears only on an array.
        if (!grant || !(listed.is_null() || listed.is_array()) ||
            listed.size() > BlackBoxReportPage::kMostReports) {
            return std::nullopt;
        }
        NotificationSetting setting{*grant, std::nullopt};
        if (listed.is_array()) {
            setting.seen.emplace();
            for (const Json& id : listed) {
                if (!id.is_string()) {
                    return std::nullopt;
                }
                setting.seen->push_back(QString::fromStdString(id.get<std::string>()));
            }
        }
        return setting;
    }
};

bool isNotificationSetting(const Json& value) {
    return NotificationSetting::fromJson(value).has_value();
}

}  // namespace

// Timer and bus callbacks hold this weakly, coroutines hold it strongly. The static coroutines
// take `self` by value, which puts the owning pointer in the coroutine's frame and keeps the state
// alive across each wait.
class BlackBoxHandler::State : public std::enable_shared_from_this<State> {
public:
    State(NativeEndpoint& endpoint, Setup setup)
        : m_endpoint(&endpoint),
          m_folder(std::move(setup.folder)),
          m_reports(std::move(setup.reports)),
          m_scheduler(setup.scheduler),
          m_notifications(std::make_unique<DesktopNotifications>(std::move(setup.bus))) {
        if (setup.identityFile) {
            m_identity = handedIdentity(*setup.identityFile);
            if (m_identity) {
                logger().info(QStringLiteral("Console device %1 handed in by %2")
                                  .arg(deviceCode(*m_identity), QLatin1String(kIdentityVariable)));
            }
        }
    }

    // Starts what runs while the app does; called once the state is shared.
    void start() {
        // The state owns the notifications object that stores this callback. A strong pointer in
        // it would close a cycle, and the state would not be freed.
        std::weak_ptr<State> weak = weak_from_this();
        m_notifications->setActivationHandler([weak] {
            if (auto self = weak.lock()) {
                self->openRequested();
            }
        });
        // A setting left by an earlier run brings the timer back. No check is spawned here, unlike
        // in `enable`; the first one comes from the timer.
        if (readSetting()) {
            startChecks();
        }
    }

    // Running coroutines may keep the state after this. The flag tells them to stop at their next
    // test, and cancelling the timer keeps it from starting further checks.
    void close() {
        m_closed = true;
        m_checks.cancel();
        m_notifications->setActivationHandler({});
    }

    // Looks in order at the identity in memory (handed in or already read), the stored file, and
    // last makes a new one. A handed-in identity is not written to the folder, so the device's own
    // file is left as it was.
    Json identity() {
        if (m_identity) {
            return *m_identity;
        }
        const fs::path path = m_folder / kIdentityFile;
        if (auto stored = readKept(path, isIdentity)) {
            m_identity = identityMap(*stored);
            return *m_identity;
        }
        Json made = makeIdentity();
        // Stored before it is cached or returned: if the write throws, the app gets no identity
        // that the next start would not know.
        writeKept(path, made);
        logger().info(QStringLiteral("New console device %1").arg(deviceCode(made)));
        m_identity = made;
        return made;
    }

    std::optional<BlackBoxSession> readGrant() {
        const auto stored = readKept(m_folder / kGrantFile, isGrant);
        return stored ? grantOf(*stored) : std::nullopt;
    }

    void saveGrant(const BlackBoxSession& grant) { writeKept(m_folder / kGrantFile, quil::grant(grant)); }

    std::vector<BlackBoxSession> readQueue() {
        std::vector<BlackBoxSession> queue;
        if (const auto stored = readKept(m_folder / kRevocationsFile, isQueue)) {
            for (const Json& entry : *stored) {
                // `session` throws on a bad entry, but isQueue has already parsed each one.
                queue.push_back(session(entry));
            }
        }
        return queue;
    }

    void writeQueue(const std::vector<BlackBoxSession>& queue) {
        Json list = Json::array();
        for (const auto& grant : queue) {
            list.push_back(quil::grant(grant));
        }
        writeKept(m_folder / kRevocationsFile, list);
    }

    // Queued first, then forgotten: a crash in between leaves the grant both stored and queued,
    // which the next revocation settles, rather than unrevoked and forgotten.
    void retire(const BlackBoxSession& grant) {
        std::vector<BlackBoxSession> queue = readQueue();
        // Retiring the same grant again adds no second entry, so the app may repeat the call after
        // a crash.
        if (std::ranges::find(queue, grant) == queue.end()) {
            if (queue.size() >= kMostRevocations) {
                // The app refuses a longer queue, and would then never open the console again.
                logger().warning(QStringLiteral("The revocation queue is full: its oldest grant (%1) is dropped and "
                                                "expires at the service")
                                     .arg(queue.front().toString()));
                // With 32 queued, the oldest goes and the new grant becomes the 32nd, so the file
                // still passes isQueue when it is next read.
                queue.erase(queue.begin());
            }
            queue.push_back(grant);
            writeQueue(queue);
        }
        // Compared first because the app may have saved a newer grant by now, which must stay.
        if (readGrant() == grant) {
            removeKept(m_folder / kGrantFile);
        }
        // Checking with a grant on its way to revocation would only be refused.
        const auto setting = readSetting();
        if (setting && setting->grant == grant) {
            turnOff();
        }
    }

    void acknowledge(const BlackBoxSession& grant) {
        std::vector<BlackBoxSession> queue = readQueue();
        // A grant that is not queued is no error and causes no write, so an acknowledgement may be
        // repeated.
        if (std::erase(queue, grant) > 0) {
            writeQueue(queue);
        }
    }

    std::optional<NotificationSetting> readSetting() {
        const auto stored = readKept(m_folder / kNotificationsFile, isNotificationSetting);
        return stored ? NotificationSetting::fromJson(*stored) : std::nullopt;
    }

    void writeSetting(const NotificationSetting& setting) { writeKept(m_folder / kNotificationsFile, setting.toJson()); }

    void turnOff() {
        // Cancelled before the file is removed, so the timer is stopped even if the removal
        // throws. A check already waiting for its page finds the setting gone when it reads it
        // again.
        m_checks.cancel();
        if (removeKept(m_folder / kNotificationsFile)) {
            logger().info(QStringLiteral("Report notifications off"));
        }
    }

    // Desktops show notifications without asking, so the permission request has nothing to ask.
    static QCoro::Task<Json> enable(std::shared_ptr<State> self, BlackBoxSession grant) {
        const bool available = co_await self->m_notifications->available();
        // The handler may have been closed during the wait; nothing may be stored or started then.
        if (self->m_closed) {
            co_return false;
        }
        if (!available) {
            self->turnOff();
            co_return false;
        }
        const auto earlier = self->readSetting();
        // The seen list carries over even when the grant is a new one, so reports already listed
        // do not raise notifications a second time.
        NotificationSetting setting{grant, earlier ? earlier->seen : std::nullopt};
        self->writeSetting(setting);
        logger().info(QStringLiteral("Report notifications on for %1").arg(grant.toString()));
        self->startChecks();
        spawn(check(self));
        co_return true;
    }

    bool takePendingOpen() {
        // Each kept request is given out once: after two kept activations, three calls answer
        // true, true, false. The count lives in memory and ends with the process.
        if (m_pendingOpens == 0) {
            return false;
        }
        --m_pendingOpens;
        return true;
    }

private:
    void startChecks() {
        // Turning notifications on again leaves a running timer alone. It needs no restart for a
        // new grant, as each check reads the grant from the file.
        if (m_checks.isActive()) {
            return;
        }
        std::weak_ptr<State> weak = weak_from_this();
        m_checks = m_scheduler->periodic(kReportCheckInterval, [weak] {
            if (auto self = weak.lock()) {
                spawn(check(self));
            }
        });
    }

    // One check at a time; a check asked for meanwhile runs once the current one ends.
    static QCoro::Task<void> check(std::shared_ptr<State> self) {
        if (self->m_checking) {
            // A flag, not a count: three requests during one check lead to a single further run.
            self->m_checkAgain = true;
            co_return;
        }
        self->m_checking = true;
        do {
            // Cleared before the run, so a request that arrives while it waits is still seen by
            // the loop's condition.
            self->m_checkAgain = false;
            ErrorPtr failure;
            try {
                co_await checkOnce(self);
            } catch (...) {
                failure = ErrorPtr::current();
            }
            if (failure) {
                logger().warning(QStringLiteral("The report check failed"), failure);
            }
        } while (self->m_checkAgain && !self->m_closed);
        // Reached after a failed check too, because the catch above holds what checkOnce throws.
        // Were the flag left set, later checks would all return at once.
        self->m_checking = false;
    }

    static QCoro::Task<void> checkOnce(std::shared_ptr<State> self) {
        const auto setting = self->readSetting();
        if (!setting || self->m_closed) {
            co_return;
        }
        const BlackBoxSession grant = setting->grant;
        const std::unique_ptr<FilteredBlackBoxBackend> console = self->m_reports();
        std::optional<BlackBoxReportPage> page;
        ErrorPtr failure;
        try {
            page = co_await console->filteredPage(grant, std::nullopt, std::nullopt);
        } catch (...) {
            failure = ErrorPtr::current();
        }
        // Read again because the app may have acted during the wait. An answer for an earlier
        // grant is dropped, even a refusal, which would otherwise turn off notifications for the
        // new grant.
        const auto now = self->readSetting();
        if (self->m_closed || !now || now->grant != grant) {
            co_return;  // turned off, or on for another grant, meanwhile
        }
        if (failure) {
            const auto* refusal = failure.as<BlackBoxException>();
            // Only a refusal that means lost access turns notifications off. Other failures go up
            // to `check`, which logs them; the setting stays and the next check tries again.
            if (refusal == nullptr || !refusal->accessLost()) {
                failure.rethrow();
            }
            logger().info(QStringLiteral("The console refused the notifications' grant (%1)").arg(grant.toString()));
            self->turnOff();
            co_return;
        }
        // Uses the setting as read after the wait, so a seen list stored meanwhile is the one
        // compared.
        co_await self->notifyNew(*now, std::move(*page));
    }

    // Shows the reports the last check did not list, oldest first, after noting the list.
    QCoro::Task<void> notifyNew(NotificationSetting setting, BlackBoxReportPage page) {
        std::vector<QString> listed;
        for (const auto& report : page.reports) {
            listed.push_back(report.id);
        }
        std::vector<BlackBoxReport> fresh;
        if (setting.seen) {
            // The page is walked backwards. With e, d, c listed and c, b, a seen, c is skipped,
            // then d and e are added in that order, and the seen list becomes e, d, c.
            for (auto report = page.reports.rbegin(); report != page.reports.rend(); ++report) {
                if (std::ranges::find(*setting.seen, report->id) == setting.seen->end()) {
                    fresh.push_back(*report);
                }
            }
        } else {
            logger().info(QStringLiteral("Report notifications start after %1 listed reports").arg(listed.size()));
        }
        // Having no list differs from an empty one, so a first check that finds no reports is
        // still recorded. Storing comes before showing: if the write throws, nothing is shown, and
        // the same reports are not announced again at each check.
        if (setting.seen != listed) {
            setting.seen = std::move(listed);
            writeSetting(setting);
        }
        if (!fresh.empty()) {
            logger().info(QStringLiteral("%1 new reports").arg(fresh.size()));
        }
        // The state lives as long as the checks that await it.
        const std::shared_ptr<State> keep = shared_from_this();
        for (const auto& report : fresh) {
            co_await keep->m_notifications->show(QStringLiteral("Чёрный ящик: новое обращение"), report.title);
        }
    }

    void openRequested() {
        if (m_closed) {
            return;
        }
        // Without a bound app there is nobody to call, so the request waits until the app asks for
        // it.
        if (!m_endpoint->hasAppHandler(QString::fromLatin1(kChannel))) {
            keepOpenRequest();
            return;
        }
        spawn(deliverOpen(shared_from_this()));
    }

    static QCoro::Task<void> deliverOpen(std::shared_ptr<State> self) {
        bool unbound = false;
        try {
            const Json answer =
                co_await self->m_endpoint->callApp(QString::fromLatin1(kChannel), QStringLiteral("openBlackBox"));
            // Only a plain JSON true counts as taken. Any other answer is logged and not kept, as
            // a bound app has had the request.
            if (answer != Json(true)) {
                logger().warning(QStringLiteral("The app did not take the request to open the console"));
            }
        } catch (const MissingHandlerException&) {
            // The app was bound when openRequested looked but not when the call arrived, so the
            // request is kept as if it had never been bound.
            unbound = true;  // unbound meanwhile
        } catch (const AppError& error) {
            logger().warning(QStringLiteral("The request to open the console failed: %1").arg(error.toString()));
        }
        if (unbound) {
            self->keepOpenRequest();
        }
    }

    void keepOpenRequest() {
        ++m_pendingOpens;
        logger().info(QStringLiteral("A request to open the console is kept for the app"));
    }

    // Borrowed, not owned.
    NativeEndpoint* m_endpoint;
    fs::path m_folder;
    ReportSource m_reports;
    Scheduler* m_scheduler;
    std::unique_ptr<DesktopNotifications> m_notifications;
    // Empty until an identity is handed in or first asked for; once set, it does not change.
    std::optional<Json> m_identity;
    Timer m_checks;
    bool m_checking = false;
    bool m_checkAgain = false;
    bool m_closed = false;
    int m_pendingOpens = 0;
};

BlackBoxHandler::BlackBoxHandler(NativeEndpoint& endpoint, Setup setup)
    : m_state(std::make_shared<State>(endpoint, std::move(setup))) {
    // A separate step because weak_from_this gives an empty pointer until the shared_ptr owns the
    // state, which is not yet so inside the constructor of State.
    m_state->start();
}

BlackBoxHandler::~BlackBoxHandler() {
    m_state->close();
}

std::unique_ptr<FilteredBlackBoxBackend> BlackBoxHandler::serviceConsole() {
    // Only the list is read here; activation, which needs the device identity, is the app's.
    BlackBoxDeviceIdentitySource noIdentity = []() -> QCoro::Task<Json> { co_return Json(); };
    return std::make_unique<HttpBlackBoxBackend>(HttpBlackBoxBackend::defaultBase(), std::move(noIdentity),
                                                 ServiceSettings::current().clients());
}

std::unique_ptr<BlackBoxHandler> BlackBoxHandler::forApp(NativeEndpoint& endpoint, fs::path folder) {
    Setup setup{.folder = std::move(folder), .bus = QDBusConnection::sessionBus()};
    const QString named = qEnvironmentVariable(kIdentityVariable);
    // An empty variable counts as unset. The report source and the scheduler keep their defaults
    // from Setup.
    if (!named.isEmpty()) {
        setup.identityFile = fs::path(named.toStdString());
    }
    return std::make_unique<BlackBoxHandler>(endpoint, std::move(setup));
}

QCoro::Task<Json> BlackBoxHandler::handle(MethodCall call) {
    // The frame's own owner of the state, so a call that is suspended can go on after the handler
    // is destroyed. `call` is taken by value for the same reason: `method` refers into it.
    const std::shared_ptr<State> state = m_state;
    const QString& method = call.method;
    if (method == QLatin1String("deviceIdentity")) {
        co_return state->identity();
    }
    if (method == QLatin1String("load")) {
        const auto grant = state->readGrant();
        // JSON null tells the app that no grant is stored; below, it is also the answer of methods
        // that have no result.
        co_return grant ? quil::grant(*grant) : Json();
    }
    if (method == QLatin1String("save")) {
        // grantArgument throws INVALID_ARGS before the state is touched, so a malformed call
        // changes no file.
        state->saveGrant(grantArgument(call.arguments));
        co_return Json();
    }
    if (method == QLatin1String("retire")) {
        state->retire(grantArgument(call.arguments));
        co_return Json();
    }
    if (method == QLatin1String("pendingRevocations")) {
        Json list = Json::array();
        for (const auto& grant : state->readQueue()) {
            list.push_back(quil::grant(grant));
        }
        co_return list;
    }
    if (method == QLatin1String("acknowledgeRevocation")) {
        state->acknowledge(grantArgument(call.arguments));
        co_return Json();
    }
    if (method == QLatin1String("enableNotifications")) {
        // Named first: g++ 12 mishandles temporaries passed by value inside co_await.
        BlackBoxSession grant = grantArgument(call.arguments);
        co_return co_await State::enable(state, std::move(grant));
    }
    if (method == QLatin1String("disableNotifications")) {
        state->turnOff();
        co_return Json();
    }
    if (method == QLatin1String("takePendingOpen")) {
        co_return state->takePendingOpen();
    }
    // An unknown name gets its own kind of exception, so the caller can tell a method that is not
    // offered from one that failed.
    throw MissingHandlerException(method);
}

}  // namespace quil::host
