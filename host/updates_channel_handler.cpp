/*
 * Drives an app update from the feed to a command the user runs as administrator. A check fetches
 * the feed and picks an offer, a download brings the archive into a staging folder and verifies it
 * there, and an install verifies it again before showing the command. One shared Updater holds the
 * phase, the offer and the staged files, and sends its status to the app as they change. Long work
 * runs in coroutines that keep the Updater alive; after each wait they ask whether they were
 * closed or overtaken before touching state or files.
 */
#include "host/updates_channel_handler.h"

#include "app/core/async/cancellation.h"
#include "app/core/async/shared_future.h"
#include "app/core/async/spawn.h"
#include "app/core/http/exchange_client.h"
#include "app/core/http/http_error.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_endpoint.h"
#include "app/core/platform/platform_exception.h"
#include "app/features/dialogs/native_guide_dialog.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/data/service_settings.h"
#include "host/update_appcast.h"
#include "tunnel-helper/dev_anchor.h"
#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/helper_files.h"
#include "tunnel-helper/quil_helper_identity.h"
#include "tunnel-helper/unique_fd.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quil::host {
namespace {

using Json = nlohmann::ordered_json;
using Phase = DesktopUpdatePhase;
using Stage = UpdateTransferStage;
using Failure = UpdateFailureCode;
namespace fs = std::filesystem;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("UpdatesChannelHandler"), LoggerGroup::infrastructure);
    return instance;
}

// A failure the updater names itself.
class UpdateFailure : public AppError {
public:
    // The code travels with the exception, and failureOf hands it on unchanged to the status the
    // app sees.
    UpdateFailure(Failure code, QString message) : AppError(std::move(message)), m_code(code) {}
    std::string_view kindName() const override { return "UpdateFailure"; }
    Failure code() const { return m_code; }

private:
    Failure m_code;
};

// The body of an archive ended before its length: the transfer is tried once more.
class CutTransfer : public AppError {
public:
    using AppError::AppError;
    std::string_view kindName() const override { return "CutTransfer"; }
};

PlatformException badArguments(const char* what) {
    return PlatformException(QStringLiteral("BAD_ARGUMENTS"), QString::fromLatin1(what));
}

// The "version" of a "download" or "install": a text, or none for null.
std::optional<QString> versionArgument(const Json& arguments) {
    if (!arguments.is_object()) {
        throw badArguments("takes {\"version\": text or null}");
    }
    const auto found = arguments.find("version");
    if (found == arguments.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        throw badArguments("takes {\"version\": text or null}");
    }
    return QString::fromStdString(found->get<std::string>());
}

// The whole path must match, since the pattern is anchored, and it is compared in its encoded
// form, so a percent-encoded character does not pass for a plain one. A URL without a port counts
// as 443. User info, query and fragment are refused, which leaves one spelling per feed apart from
// host and port.
bool isAppcastOfTheService(const QUrl& url) {
    static const QRegularExpression path(QRegularExpression::anchoredPattern(
        QStringLiteral(R"(/support/app-updates/[a-f0-9]{48}/macos-appcast\.xml)")));
    const ServiceOrigin& origin = ServiceOrigin::current();
    return url.isValid() && url.scheme() == QStringLiteral("https") && url.userInfo().isEmpty() && !url.hasQuery() &&
           !url.hasFragment() && origin.isHost(url.host()) && url.port(443) == origin.port &&
           path.match(url.path(QUrl::FullyEncoded)).hasMatch();
}

// Runs `job` on a thread of its own and resumes on the event loop with its answer: reading and
// hashing an archive of many megabytes must not stall the app. `job` must not throw.
QCoro::Task<bool> offTheLoop(std::function<bool()> job) {
    Completer<bool> done;
    std::thread([job = std::move(job), done]() mutable { done.complete(job()); }).detach();
    co_return co_await done.future();
}

// The checks a download passes before it is ready (length, SHA-256 and signature), as a job for
// `offTheLoop`: the same for a fresh download and for one an earlier run left.
std::function<bool()> downloadChecks(fs::path archive, const UpdateEntry& entry, std::string signature,
                                     UpdateTrust trust) {
    return [archive = std::move(archive), length = entry.length, sha256 = entry.sha256,
            signature = std::move(signature), trust = std::move(trust)]() {
        return UpdatePackage::verify(archive, length, sha256, signature, trust);
    };
}

// Inside single quotes a shell takes every character literally but the quote itself. That one
// closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
QString shellQuoted(const std::string& text) {
    QString quoted = QString::fromStdString(text);
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A file that is not there is no error, so cleaning up may name files that were never made.
void removeFile(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Whether `folder` is a real folder of this user's (no link): the one the updater owns.
bool isOwnFolder(const fs::path& folder) {
    struct stat status {};
    // lstat looks at the name itself, so a link to a folder is refused even when its target
    // belongs to the user.
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

// Removes everything in the staging folder but the names in `kept`.
void emptyStaging(const fs::path& folder, const std::vector<fs::path>& kept, std::error_code& error) {
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        // Names are compared without their folder, so `kept` must hold bare file names; a full
        // path in it would match nothing and its file would be removed.
        if (std::find(kept.begin(), kept.end(), entry.path().filename()) == kept.end()) {
            fs::remove_all(entry.path(), error);
        }
    }
}

// The staging folder, made 0700 (with its parent) when missing, emptied of earlier attempts.
void prepareStaging(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    // mkdir gives the folder its private mode from the start. EEXIST is accepted here because the
    // next step decides whether what stands there can be used.
    if (error || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
        throw UpdateFailure(Failure::storage, QStringLiteral("cannot make the staging folder"));
    }
    // Ownership is tested before chmod, since chmod follows a link and would change its target.
    // The chmod is for a folder that already existed with a wider mode.
    if (!isOwnFolder(folder) || ::chmod(folder.c_str(), 0700) != 0) {
        throw UpdateFailure(Failure::storage, QStringLiteral("the staging folder is unusable"));
    }
    emptyStaging(folder, {}, error);
    if (error) {
        throw UpdateFailure(Failure::storage, QStringLiteral("cannot empty the staging folder"));
    }
}

// A signature the updater wrote: a regular file (no link) of at most `most` bytes, or none.
std::optional<std::string> readSignature(const fs::path& path, std::size_t most) {
    const helper::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // The size is bounded before anything is read, so a huge file is never loaded. An empty file
    // counts as no signature, and so does one that cannot be opened.
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0 ||
        static_cast<std::size_t>(status.st_size) > most) {
        return std::nullopt;
    }
    return helper::HelperFiles::readDescriptor(file.get());
}

void writeAll(int fd, const char* data, std::size_t size) {
    // write may take fewer bytes than asked: of 10 bytes it may take 4, and the next round offers
    // the other 6. An interrupted call moved nothing and is simply repeated.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw UpdateFailure(Failure::storage, QStringLiteral("cannot write the update: %1").arg(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// A new private file at `path` (none may stand there); closed by its owner.
class StagedFile {
public:
    explicit StagedFile(const fs::path& path)
        : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (m_fd < 0) {
            throw UpdateFailure(Failure::storage, QStringLiteral("cannot create the update file"));
        }
    }
    ~StagedFile() { ::close(m_fd); }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void write(const QByteArray& bytes) { writeAll(m_fd, bytes.constData(), static_cast<std::size_t>(bytes.size())); }
    // Forces the content to disk. It comes before the archive gets its final name, so that the
    // name does not stand for data still waiting in memory.
    void finish() {
        if (::fsync(m_fd) != 0) {
            throw UpdateFailure(Failure::storage, QStringLiteral("cannot write the update out"));
        }
    }

private:
    int m_fd;
};

}  // namespace

// The updater's state and work, shared with the downloads and checks in flight.
class UpdatesChannelHandler::Updater : public std::enable_shared_from_this<Updater> {
public:
    Updater(NativeEndpoint& endpoint, Settings settings) : m_endpoint(&endpoint), m_settings(std::move(settings)) {}

    QCoro::Task<Json> handle(MethodCall call);
    void shutDown();

private:
    // What a verified download needs to be verified again at install: the entry with its length
    // and digest, the file, and the signature's bytes.
    struct Staged {
        UpdateEntry entry;
        fs::path archive;
        std::string signature;
    };

    bool configure(const Json& arguments);
    QCoro::Task<Json> check(Json arguments);
    QCoro::Task<bool> runCheck(bool manual, CancellationToken cancelled);
    QCoro::Task<std::optional<Staged>> keptDownload(std::optional<UpdateEntry> offer);
    QCoro::Task<Json> download(Json arguments);
    QCoro::Task<void> runDownload(std::uint64_t generation, CancellationToken cancelled, UpdateEntry entry);
    QCoro::Task<void> fetchArchive(std::uint64_t generation, CancellationToken cancelled, UpdateEntry entry,
                                   fs::path part);
    QCoro::Task<QByteArray> fetchSmall(QUrl url, std::size_t most, CancellationToken cancelled);
    QCoro::Task<Json> cancelDownload();
    QCoro::Task<Json> install(Json arguments);

    // Asked anew for each exchange, so without a factory in the settings a request uses the
    // service settings current at that moment.
    HttpClientFactory clients() const {
        return m_settings.clients ? *m_settings.clients : ServiceSettings::current().clients();
    }
    // To be asked after every co_await of a download: false once the handler closed or a newer
    // download or a cancellation raised the counter.
    bool isCurrent(std::uint64_t generation) const { return !m_closed && generation == m_generation; }
    void setState(Phase phase, std::optional<Stage> stage = std::nullopt, std::optional<Failure> failure = std::nullopt,
                  std::optional<double> progress = std::nullopt);
    Json status() const;
    // Sends the state as it is now; the sends reach the app in the order they were made.
    QCoro::Task<void> report();
    void removeDownloadFiles(const UpdateEntry& entry) const;

    // Not owned. After shutDown the endpoint may be gone, so report tests m_closed before it uses
    // this pointer.
    NativeEndpoint* m_endpoint;
    Settings m_settings;
    bool m_closed = false;
    // Empty until configure accepted a feed; until then check answers false.
    std::optional<QUrl> m_appcast;
    Phase m_phase = Phase::idle;
    std::optional<Stage> m_stage;
    std::optional<Failure> m_failure;
    std::optional<double> m_progress;
    std::optional<UpdateEntry> m_offer;
    // Set together with Phase::ready, and dropped when the checks at install fail.
    std::optional<Staged> m_staged;
    std::optional<SharedFuture<bool>> m_checking;
    // Ends the check in flight when the handler goes, so nothing waits on the network after it.
    CancellationSource m_checkCancel;
    // Raised by every download and cancellation: work of an older one only cleans up after itself.
    std::uint64_t m_generation = 0;
    // Belongs to the latest download; each new one replaces it, so a cancelled source is not used
    // again.
    std::optional<CancellationSource> m_download;
    // The last whole percent sent to the app; back to 0 for each transfer, or a retry would stay
    // silent until it passed the first attempt.
    int m_reportedPercent = 0;
    // True while install waits for its checks. The phase stays ready meanwhile, so this flag is
    // what refuses a second install.
    bool m_verifyingInstall = false;
};

QCoro::Task<Json> UpdatesChannelHandler::Updater::handle(MethodCall call) {
    // Keeps the Updater alive until the answer is given. check, download and cancelDownload take
    // no reference of their own and rely on this one when called from here.
    auto self = shared_from_this();
    const QString& method = call.method;
    if (method == QStringLiteral("configure")) {
        co_return configure(call.arguments);
    }
    if (method == QStringLiteral("check")) {
        co_return co_await check(std::move(call.arguments));
    }
    if (method == QStringLiteral("download")) {
        co_return co_await download(std::move(call.arguments));
    }
    if (method == QStringLiteral("cancelDownload")) {
        co_return co_await cancelDownload();
    }
    if (method == QStringLiteral("install")) {
        co_return co_await install(std::move(call.arguments));
    }
    if (method == QStringLiteral("show")) {
        co_await report();
        co_return true;
    }
    throw MissingHandlerException(method);
}

// The closed flag and the new generation come before the cancels, so work woken by them already
// finds itself overtaken and leaves the state alone. A ready update keeps its files, and
// keptDownload can offer it in a later run.
void UpdatesChannelHandler::Updater::shutDown() {
    m_closed = true;
    ++m_generation;
    m_checkCancel.cancel();
    if (m_download) {
        m_download->cancel();
    }
    if (m_phase == Phase::downloading || m_phase == Phase::preparing) {
        if (m_offer) {
            removeDownloadFiles(*m_offer);
        }
    }
}

// A refusal answers false and leaves an earlier feed in place. The type is tested before the text
// is taken out, so malformed arguments do not throw.
bool UpdatesChannelHandler::Updater::configure(const Json& arguments) {
    const auto feed = arguments.is_object() ? arguments.find("feed") : arguments.end();
    if (!arguments.is_object() || feed == arguments.end() || !feed->is_string()) {
        return false;
    }
    const QUrl appcast(QString::fromStdString(feed->get<std::string>()), QUrl::StrictMode);
    if (!isAppcastOfTheService(appcast)) {
        logger().warning(QStringLiteral("refused an update feed that is not the service's"));
        return false;
    }
    m_appcast = appcast;
    return true;
}

// Replaces all four values at once. What a caller leaves out is cleared, so setState(Phase::ready)
// also drops an old failure, stage and progress.
void UpdatesChannelHandler::Updater::setState(Phase phase, std::optional<Stage> stage, std::optional<Failure> failure,
                                              std::optional<double> progress) {
    m_phase = phase;
    m_stage = stage;
    m_failure = failure;
    m_progress = progress;
}

Json UpdatesChannelHandler::Updater::status() const {
    Json status{{"phase", nameOf(m_phase).toStdString()}};
    if (m_stage) {
        status["stage"] = nameOf(*m_stage).toStdString();
    }
    if (m_failure) {
        status["failureCode"] = nameOf(*m_failure).toStdString();
    }
    if (m_progress) {
        status["progress"] = *m_progress;
    }
    // A staged update goes before the offer. Its details are left out when idle and during a
    // check, as the offer held then may be about to change; after a failed download they are still
    // sent.
    const UpdateEntry* entry = m_staged ? &m_staged->entry : m_offer ? &*m_offer : nullptr;
    if (entry != nullptr && m_phase != Phase::idle && m_stage != Stage::checking) {
        status["version"] = entry->version.toStdString();
        status["notes"] = entry->notes.toStdString();
        status["bytes"] = entry->length;
    }
    return status;
}

QCoro::Task<void> UpdatesChannelHandler::Updater::report() {
    auto self = shared_from_this();
    // Tested first because the endpoint must not be touched once the handler is gone.
    if (m_closed) {
        co_return;
    }
    try {
        co_await m_endpoint->callApp(QString::fromLatin1(kChannel), QStringLiteral("status"), status());
    } catch (const AppError&) {
        // An app that does not listen (yet) reads the state with its next "show" or "check".
    }
}

QCoro::Task<Json> UpdatesChannelHandler::Updater::check(Json arguments) {
    const auto manual = arguments.is_object() ? arguments.find("manual") : arguments.end();
    if (!arguments.is_object() || manual == arguments.end() || !manual->is_boolean()) {
        throw badArguments("check takes {\"manual\": bool}");
    }
    if (!m_appcast) {
        co_return false;
    }
    // Must come before the phase test below: a running check sets Phase::preparing itself, and a
    // second caller would be told true without waiting for the outcome. Whoever joins gets the
    // first check's result, along with its `manual` setting.
    if (m_checking && !m_checking->isReady()) {
        // A copy, since m_checking may be replaced while this waits.
        const SharedFuture<bool> running = *m_checking;
        co_return co_await running;
    }
    // A download or a staged update stays as it is: nothing to check now.
    if (m_phase == Phase::downloading || m_phase == Phase::preparing || m_phase == Phase::ready) {
        co_await report();
        co_return true;
    }
    const SharedFuture<bool> checking = SharedFuture<bool>::fromTask(runCheck(manual->get<bool>(), m_checkCancel.token()));
    m_checking = checking;
    co_return co_await checking;
}

QCoro::Task<bool> UpdatesChannelHandler::Updater::runCheck(bool manual, CancellationToken cancelled) {
    auto self = shared_from_this();
    // Taken before setState overwrites these values; a failed automatic check puts them back.
    const auto before = std::tuple(m_phase, m_stage, m_failure, m_progress, m_offer);
    setState(Phase::preparing, Stage::checking);
    spawn(report());
    // Kept for later because co_await is not allowed inside a catch handler, and reporting the
    // failure has to wait.
    std::exception_ptr failure;
    std::optional<UpdateEntry> offer;
    try {
        // Copied, as configure may set another feed while the fetch is under way; the body is then
        // still parsed against the address it came from.
        const QUrl appcast = *m_appcast;
        const QByteArray body = co_await fetchSmall(appcast, UpdateAppcast::kMostBytes, cancelled);
        offer = UpdateAppcast::offer(UpdateAppcast::parse(body, appcast), m_settings.platform,
                                     m_settings.installedBuild);
    } catch (...) {
        failure = std::current_exception();
    }
    if (m_closed) {
        co_return false;
    }
    if (failure) {
        const Failure code = failureOf(failure);
        logger().warning(QStringLiteral("%1 update check failed: %2")
                             .arg(manual ? QStringLiteral("manual") : QStringLiteral("automatic"), nameOf(code)));
        if (manual) {
            m_offer.reset();
            setState(Phase::error, std::nullopt, code);
        } else {
            // Nobody asked: the state the user last saw stays.
            std::tie(m_phase, m_stage, m_failure, m_progress, m_offer) = before;
        }
        co_await report();
        co_return false;
    }
    // The phase is still preparing with the checking stage here, so download, cancelDownload and
    // install are all refused until the result is in.
    std::optional<Staged> kept = co_await keptDownload(offer);
    if (m_closed) {
        co_return false;
    }
    m_offer = offer;
    m_staged = std::move(kept);
    // A verified earlier download goes straight to ready, an offer without one to available, and
    // no offer to idle. All three count as a successful check.
    setState(m_staged ? Phase::ready : offer ? Phase::available : Phase::idle);
    co_await report();
    co_return true;
}

QCoro::Task<std::optional<UpdatesChannelHandler::Updater::Staged>> UpdatesChannelHandler::Updater::keptDownload(
    std::optional<UpdateEntry> offer) {
    auto self = shared_from_this();
    const fs::path folder = m_settings.stagingFolder;
    // Also the case of a first run, where the folder does not exist yet: nothing is kept and
    // nothing is removed.
    if (!isOwnFolder(folder)) {
        co_return std::nullopt;
    }
    // A download an earlier run left is offered again only after the checks a download passes.
    std::optional<Staged> kept;
    const fs::path archive = offer ? folder / offer->archiveName.toStdString() : fs::path();
    // The small signature is read first, so the archive is not hashed when there is none.
    // Appending to a copy of the path leaves `archive` as it is: app.tar and app.tar.sig.
    const auto signature = offer ? readSignature(fs::path(archive) += ".sig", kMostSignatureBytes) : std::nullopt;
    if (signature) {
        // Named first: g++ 12 destroys a temporary argument of a co_await expression twice.
        std::function<bool()> verify = downloadChecks(archive, *offer, *signature, m_settings.trust);
        if (co_await offTheLoop(std::move(verify))) {
            kept = Staged{*offer, archive, *signature};
        }
    }
    // The wait may have outlasted the handler; the folder is then left as it stands.
    if (m_closed) {
        co_return std::nullopt;
    }
    // Anything else there offers nothing: another version, a cut transfer, a file that failed.
    std::error_code ignored;
    const fs::path name = archive.filename();
    // With a kept download two bare names survive, the archive's and its signature's. Without an
    // offer or after failed checks the list is empty and the whole folder is cleared.
    emptyStaging(folder, kept ? std::vector{name, fs::path(name) += ".sig"} : std::vector<fs::path>{}, ignored);
    if (kept) {
        logger().info(QStringLiteral("update %1 was staged by an earlier run").arg(kept->entry.version));
    }
    co_return kept;
}

// Reads a small file into memory, refusing it once it would exceed `most` bytes. Used for the feed
// and for the archive's signature.
QCoro::Task<QByteArray> UpdatesChannelHandler::Updater::fetchSmall(QUrl url, std::size_t most,
                                                                  CancellationToken cancelled) {
    HttpRequest request;
    request.url = url.toString(QUrl::FullyEncoded);
    request.headers = {{"accept-encoding", "identity"}, {"cache-control", "no-cache"}};
    request.limits = HttpLimits{.connect = kConnectLimit};
    const ExchangeClient client(clients().make(), *m_settings.scheduler, kFetchLimit, cancelled);
    QByteArray body;
    try {
        const auto response = co_await client->open(std::move(request));
        if (response->head().statusCode != 200) {
            throw HttpException(HttpFailure::badStatus, QStringLiteral("update feed answered %1")
                                                            .arg(response->head().statusCode),
                                response->head().statusCode);
        }
        while (const auto chunk = co_await response->next()) {
            // Tested before appending, so the body never grows past the limit: with `most` at 100
            // and 90 bytes held, a chunk of 10 passes and one of 11 throws.
            if (static_cast<std::size_t>(body.size() + chunk->size()) > most) {
                throw HttpException(HttpFailure::bodyTooLarge, QStringLiteral("update feed file too large"));
            }
            body.append(*chunk);
        }
    } catch (const HttpException& error) {
        // When the time limit closes the exchange, the error looks like an ordinary close. Asking
        // the client tells them apart, so the app sees a timeout and not a network failure.
        if (error.failure() == HttpFailure::closed && client.limitPassed()) {
            throw TimeoutException(QStringLiteral("update feed did not answer in time"));
        }
        throw;
    }
    co_return body;
}

// Starts the transfer and answers true at once; the outcome comes through the status reports. It
// needs Phase::available, so after a failure a new check has to bring the offer back first.
QCoro::Task<Json> UpdatesChannelHandler::Updater::download(Json arguments) {
    const auto version = versionArgument(arguments);
    if (m_phase != Phase::available || !m_offer) {
        co_return false;
    }
    // The app may have shown an older offer than the one held now; fetching something other than
    // what the user chose is refused.
    if (version && *version != m_offer->version) {
        setState(Phase::error, std::nullopt, Failure::unavailable);
        co_await report();
        co_return false;
    }
    // The new number goes to the coroutine below, which compares it with m_generation after each
    // wait.
    const std::uint64_t generation = ++m_generation;
    m_download.emplace();
    m_reportedPercent = 0;
    setState(Phase::downloading, Stage::downloading, std::nullopt, 0.0);
    spawn(report());
    spawn(runDownload(generation, m_download->token(), *m_offer));
    co_return true;
}

QCoro::Task<void> UpdatesChannelHandler::Updater::runDownload(std::uint64_t generation, CancellationToken cancelled,
                                                              UpdateEntry entry) {
    auto self = shared_from_this();
    const fs::path archive = m_settings.stagingFolder / entry.archiveName.toStdString();
    // The archive bears this name until it is verified, so a file under the final name has passed
    // the checks.
    const fs::path part = fs::path(archive) += ".part";
    std::exception_ptr failure;
    try {
        prepareStaging(m_settings.stagingFolder);
        // Two transfers at most. A cut at attempt 0 starts over from the first byte, a cut at
        // attempt 1 ends as interrupted. Other failures leave the loop without a retry.
        for (int attempt = 0;; ++attempt) {
            std::exception_ptr cut;
            try {
                co_await fetchArchive(generation, cancelled, entry, part);
            } catch (const CutTransfer&) {
                cut = std::current_exception();
            }
            if (!cut) {
                break;
            }
            if (attempt == 1) {
                throw UpdateFailure(Failure::interrupted, QStringLiteral("the transfer was cut twice"));
            }
            if (!isCurrent(generation)) {
                co_return;
            }
            removeFile(part);
            m_reportedPercent = 0;
            setState(Phase::downloading, Stage::retrying, std::nullopt, 0.0);
            spawn(report());
        }
        if (!isCurrent(generation)) {
            co_return;
        }
        setState(Phase::preparing, Stage::verifying);
        spawn(report());
        // Resolved against the archive's address, so the signature is looked for beside it:
        // /a/app.tar leads to /a/app.tar.sig.
        const QUrl signatureUrl = entry.archiveUrl.resolved(QUrl(entry.archiveName + QStringLiteral(".sig")));
        const QByteArray signature = co_await fetchSmall(signatureUrl, kMostSignatureBytes, cancelled);
        if (!isCurrent(generation)) {
            co_return;
        }
        const std::string signatureDer = signature.toStdString();
        // Named first: g++ 12 destroys a temporary argument of a co_await expression twice.
        std::function<bool()> verify = downloadChecks(part, entry, signatureDer, m_settings.trust);
        const bool verified = co_await offTheLoop(std::move(verify));
        // From this test to Phase::ready nothing waits, so no cancellation can come in between on
        // the event loop.
        if (!isCurrent(generation)) {
            co_return;
        }
        if (!verified) {
            throw UpdateFailure(Failure::integrity, QStringLiteral("the archive failed its checks"));
        }
        const fs::path signaturePath = fs::path(archive) += ".sig";
        // Written before the archive is renamed: if the process dies in between, the lone
        // signature fails the next run's checks and is cleared away. The name is free because
        // prepareStaging emptied the folder.
        StagedFile signatureFile(signaturePath);
        signatureFile.write(signature);
        signatureFile.finish();
        if (::rename(part.c_str(), archive.c_str()) != 0) {
            throw UpdateFailure(Failure::storage, QStringLiteral("cannot stage the archive"));
        }
        m_staged = Staged{entry, archive, signatureDer};
        setState(Phase::ready);
        logger().info(QStringLiteral("update %1 is staged").arg(entry.version));
        co_await report();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation also ends up here as an exception. Cleaning up now could delete the files of
    // a newer download of the same version.
    if (!isCurrent(generation)) {
        // Cancelled or overtaken: whoever did that has cleaned up and reported.
        co_return;
    }
    removeDownloadFiles(entry);
    const Failure code = failureOf(failure);
    logger().warning(QStringLiteral("update download failed: %1").arg(nameOf(code)));
    setState(Phase::error, std::nullopt, code);
    co_await report();
}

QCoro::Task<void> UpdatesChannelHandler::Updater::fetchArchive(std::uint64_t generation, CancellationToken cancelled,
                                                               UpdateEntry entry, fs::path part) {
    // A leftover of the same name would make the exclusive open below fail.
    removeFile(part);
    StagedFile file(part);
    HttpRequest request;
    request.url = entry.archiveUrl.toString(QUrl::FullyEncoded);
    request.headers = {{"accept-encoding", "identity"}, {"cache-control", "no-cache"}};
    // The archive may take as long as it needs, so there is no overall limit as in fetchSmall; the
    // connection, the head and the pauses between chunks are bounded instead. The body may not
    // exceed the length the feed gave.
    request.limits = HttpLimits{.connect = kConnectLimit,
                                .head = kStallLimit,
                                .idle = kStallLimit,
                                .maxBodyBytes = static_cast<std::size_t>(entry.length)};
    const ExchangeClient client(clients().make(), *m_settings.scheduler, std::nullopt, cancelled);
    const auto response = co_await client->open(std::move(request));
    if (response->head().statusCode != 200) {
        throw HttpException(HttpFailure::badStatus,
                            QStringLiteral("update archive answered %1").arg(response->head().statusCode),
                            response->head().statusCode);
    }
    std::int64_t received = 0;
    for (;;) {
        std::optional<QByteArray> chunk;
        bool cut = false;
        try {
            chunk = co_await response->next();
        } catch (const HostLookupException&) {
            throw;
        } catch (const SocketException&) {
            cut = true;
        }
        // A socket error after a cancellation is the cancellation's own doing. It falls through to
        // the break with no chunk, and throwIfCancelled below reports it.
        if (cut && !cancelled.isCancelled()) {
            throw CutTransfer(QStringLiteral("the archive's transfer was cut"));
        }
        if (!chunk || !isCurrent(generation)) {
            break;
        }
        file.write(*chunk);
        received += chunk->size();
        // Whole percents, rounded down: 1,999 of 200,000 bytes give 0 and send nothing, 2,000 give
        // 1. Reporting only a rise keeps small chunks from flooding the app with messages.
        const int percent = static_cast<int>(received * 100 / entry.length);
        if (percent > m_reportedPercent) {
            m_reportedPercent = percent;
            // Set directly and not through setState, so the stage stays as it is, be it
            // downloading or retrying.
            m_progress = static_cast<double>(received) / static_cast<double>(entry.length);
            spawn(report());
        }
    }
    cancelled.throwIfCancelled();
    // A body that ends without a socket error can still be short; this too is a cut and earns the
    // retry.
    if (received < entry.length) {
        throw CutTransfer(QStringLiteral("the archive ended early"));
    }
    file.finish();
}

QCoro::Task<Json> UpdatesChannelHandler::Updater::cancelDownload() {
    // Phase::preparing is shared with a running check, which is no download; the stage tells the
    // two apart.
    if (m_phase != Phase::downloading && !(m_phase == Phase::preparing && m_stage == Stage::verifying)) {
        co_return false;
    }
    // Raised before the cancel, so the download, once woken, sees it is overtaken and leaves
    // cleaning up and reporting to this method. A verification still reading the removed file
    // keeps its open descriptor, and its answer is ignored.
    ++m_generation;
    m_download->cancel();
    removeDownloadFiles(*m_offer);
    setState(Phase::available);
    co_await report();
    co_return true;
}

// True means the command was shown, not that anything was installed.
QCoro::Task<Json> UpdatesChannelHandler::Updater::install(Json arguments) {
    auto self = shared_from_this();
    const auto version = versionArgument(arguments);
    if (m_phase != Phase::ready || !m_staged || m_verifyingInstall ||
        (version && *version != m_staged->entry.version)) {
        co_return false;
    }
    // Checked again: the staged file sat in the user's folder since it was verified.
    m_verifyingInstall = true;
    // A copy, because m_staged may change while the checks run on their thread.
    const Staged staged = *m_staged;
    std::function<bool()> check = [archive = staged.archive, length = staged.entry.length,
                                   sha256 = staged.entry.sha256, signature = staged.signature,
                                   trust = m_settings.trust]() {
        // The members are looked at only once the digest and signature match, so the archive
        // reader is not given a file that failed them.
        return UpdatePackage::verify(archive, length, sha256, signature, trust) &&
               UpdatePackage::holdsOnlyAppFiles(archive);
    };
    const bool sound = co_await offTheLoop(std::move(check));
    m_verifyingInstall = false;
    if (m_closed || m_phase != Phase::ready) {
        co_return false;
    }
    if (!sound) {
        logger().warning(QStringLiteral("the staged update failed its checks"));
        removeDownloadFiles(staged.entry);
        m_staged.reset();
        setState(Phase::error, std::nullopt, Failure::integrity);
        co_await report();
        co_return false;
    }
    // The user runs the command, so nothing here installs: the state stays `ready` (the page
    // offers "Установить" again, the download stays), and `installing` is never reported.
    m_settings.showGuide(
        installCommand(m_settings.installPrefix, staged.archive, staged.entry.length, staged.entry.sha256));
    co_return true;
}

// Takes away all three names a download may have left, at whatever point it stopped.
void UpdatesChannelHandler::Updater::removeDownloadFiles(const UpdateEntry& entry) const {
    const fs::path archive = m_settings.stagingFolder / entry.archiveName.toStdString();
    removeFile(fs::path(archive) += ".part");
    removeFile(fs::path(archive) += ".sig");
    removeFile(archive);
}

UpdatesChannelHandler::UpdatesChannelHandler(NativeEndpoint& endpoint, Settings settings)
    : m_updater(std::make_shared<Updater>(endpoint, std::move(settings))) {}

UpdatesChannelHandler::~UpdatesChannelHandler() {
    // Coroutines in flight may keep the Updater beyond this object, so it is told to stop rather
    // than relied on to be destroyed here.
    m_updater->shutDown();
}

QCoro::Task<Json> UpdatesChannelHandler::handle(MethodCall call) {
    // The coroutine's own reference: the handler may be destroyed while the call waits, and after
    // that m_updater must not be read.
    auto updater = m_updater;
    co_return co_await updater->handle(std::move(call));
}

void UpdatesChannelHandler::showInstallGuide(const QString& command) {
    showNativeGuide(
        {.title = QStringLiteral("Установка обновления"),
         .lead = QStringLiteral(
             "Обновление загружено и проверено. Установите его, выполнив в терминале команду администратора:"),
         .command = command,
         .closing = QStringLiteral("Затем перезапустите Quilmar.")},
        [] {});
}

UpdatesChannelHandler::Settings UpdatesChannelHandler::Settings::forThisProgram() {
    Settings settings;
    const fs::path support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
    settings.stagingFolder = support / "native" / "updates";
    std::error_code error;
    // The program's folder is taken to be one step below the prefix: /opt/q/bin/.. becomes /opt/q.
    settings.installPrefix =
        fs::weakly_canonical(fs::path(QCoreApplication::applicationDirPath().toStdString()) / "..", error);
    try {
        // If this throws, `trust` keeps its default, which accepts no signature; checks for
        // updates still work, but a download ends as an integrity failure.
        settings.trust = UpdateTrust(helper::kDevAnchorPem, helper::QuilHelperIdentity::executableUrl());
    } catch (const helper::HelperError&) {
        logger().warning(QStringLiteral("the running program is unknown: no update will verify"));
    }
    settings.platform = platformOfThisMachine();
    settings.installedBuild = QStringLiteral(QUIL_BUILD_NUMBER).toLongLong();
    settings.showGuide = showInstallGuide;
    return settings;
}

QString UpdatesChannelHandler::platformOfThisMachine() {
    struct utsname machine {};
    ::uname(&machine);
    // The machine name comes from the kernel, for example linux-x86_64, and must be spelled as in
    // the feed for an entry to match.
    return QStringLiteral("linux-") + QString::fromLatin1(machine.machine);
}

// Gives the step's path, the archive's path, the length and the digest, in that order. Both paths
// are quoted, as they may hold spaces. In install the digest has just matched sha256Of's hex, so
// it needs no quotes. The texts are filled in together, so a "%1" inside a path is not taken for a
// placeholder.
QString UpdatesChannelHandler::installCommand(const fs::path& prefix, const fs::path& archive, std::int64_t length,
                                             const std::string& sha256) {
    // The staged file may change after this check; the root step installs only bytes of this
    // length and digest, which were checked with the signature.
    return QStringLiteral("%1 %2 %3 %4")
        .arg(shellQuoted((prefix / kInstallStep).string()), shellQuoted(archive.string()), QString::number(length),
             QString::fromStdString(sha256));
}

// Rethrows to sort the error by type. The first matching handler wins, so a failed lookup is
// tested before the general SocketException.
UpdateFailureCode UpdatesChannelHandler::failureOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpdateFailure& failure) {
        return failure.code();
    } catch (const HostLookupException&) {
        return Failure::offline;
    } catch (const SocketException& failure) {
        const auto number = failure.osErrorNumber();
        // No route or an interface that is down means this machine is offline; other socket
        // errors, such as a refused connection, count as network failures.
        const bool noRoute = number == ENETUNREACH || number == EHOSTUNREACH || number == ENETDOWN;
        return noRoute ? Failure::offline : Failure::network;
    } catch (const TimeoutException&) {
        return Failure::timeout;
    } catch (const HandshakeException&) {
        return Failure::tls;
    } catch (const HttpException& failure) {
        switch (failure.failure()) {
        case HttpFailure::badStatus:
            return Failure::http;
        case HttpFailure::bodyTooLarge:
            // More bytes than allowed means the content is not what was announced, so it is put
            // with failed checks rather than with the network.
            return Failure::integrity;
        default:
            return Failure::network;
        }
    } catch (const FormatException&) {
        return Failure::integrity;
    } catch (const CutTransfer&) {
        return Failure::interrupted;
    } catch (...) {
        // Whatever is not named above ends here, so the app gets a code for every failure.
        return Failure::network;
    }
}

}  // namespace quil::host
