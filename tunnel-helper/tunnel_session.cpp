/*
 * Runs one client's core worker from launch to cleanup. Calls are posted to a serial queue, so the
 * session's members need no lock; the one helper thread, which reads the worker's reply, shares
 * nothing with the session but a `WorkerReply`. A prepare records the present interfaces, makes a
 * session folder, launches the worker and exchanges one JSON line with it each way. Activation
 * then compares against that record, and a stop uses it again to confirm that the tunnel is gone.
 * A stop that fails keeps its state, so that it can be tried again.
 */
#include "tunnel-helper/tunnel_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/helper_files.h"
#include "tunnel-helper/helper_log.h"
#include "tunnel-helper/network_activation.h"
#include "tunnel-helper/network_interfaces.h"
#include "tunnel-helper/quil_helper_input.h"
#include "tunnel-helper/tunnel_interfaces.h"
#include "tunnel-helper/tunnel_network_error.h"
#include "tunnel-helper/uuid.h"
#include "tunnel-helper/worker_process.h"

namespace quil::helper {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kProfileName = "profile.json";

// The worker's first output line, shared between a prepare and the reader it starts. The
// reader may outlive a prepare that gave up waiting; its late result is then dropped.
struct WorkerReply {
    std::mutex mutex;
    std::condition_variable ready;
    // Kept apart from `data`: done with empty `data` means the read failed, not done means it is
    // still going on.
    bool done = false;
    std::optional<std::string> data;
};

// Must directly follow the failed call, since another library call in between could change
// `errno`.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::pair<UniqueFd, UniqueFd> makePipe() {
    int ends[2];
    // Close-on-exec keeps both ends out of unrelated programs; a stray copy of a write end would
    // hide the end of input from the reader. The pair is returned as read end, then write end.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

std::shared_ptr<TunnelSession> TunnelSession::create(SessionEnvironment environment,
                                                     WorkerExitCallback onWorkerExit) {
    // The constructor is private, so `make_shared` cannot be used here. Shared ownership is
    // required, because the operations call `shared_from_this`.
    return std::shared_ptr<TunnelSession>(
        new TunnelSession(std::move(environment), std::move(onWorkerExit)));
}

// `m_dns` is built from the store inside `m_environment`, so `m_environment` must stay declared
// before it and `dnsStore` must not be null.
TunnelSession::TunnelSession(SessionEnvironment environment, WorkerExitCallback onWorkerExit)
    : m_environment(std::move(environment)),
      m_dns(*m_environment.dnsStore),
      m_onWorkerExit(std::move(onWorkerExit)) {}

// Defined here because `WorkerProcess` is incomplete in the header, and the `unique_ptr` needs the
// full type to delete it.
TunnelSession::~TunnelSession() = default;

// The answer waits its turn: a prepare ahead of it can hold the queue for the whole `replyWait`,
// 15 s by default.
void TunnelSession::health(HealthReply reply) {
    m_queue.post([self = shared_from_this(), reply = std::move(reply)] {
        reply(kProtocolVersion, self->m_process && self->m_process->isRunning());
    });
}

void TunnelSession::prepare(std::string certificate, std::string config, PrepareReply reply) {
    m_queue.post([self = shared_from_this(), certificate = std::move(certificate),
                  config = std::move(config), reply = std::move(reply)] {
        std::optional<std::string> document;
        try {
            document = self->prepareOnQueue(certificate, config);
        } catch (const std::exception&) {
            // Every failure looks alike to the client; what went wrong stays here.
        }
        if (document) {
            reply(std::move(document), std::nullopt);
            return;
        }
        // Cleanup is attempted before the reply, so a client that hears of the failure does not
        // race with it. Its result is not reported; whatever could not be cleaned stays in the
        // members for a later shutdown or invalidation.
        self->stopWorker(false);
        reply(std::nullopt, std::string(kPrepareFailedText));
    });
}

void TunnelSession::activateNetwork(ActivateReply reply) {
    m_queue.post([self = shared_from_this(), reply = std::move(reply)] {
        try {
            // Without a live worker and its folder there is no configuration to check, so this
            // counts as a missing tunnel. A failed activation does not stop the worker; that takes
            // a shutdown or an invalidation.
            if (!self->m_valid || !self->m_process || !self->m_process->isRunning() ||
                !self->m_directory || !self->m_environment.activation) {
                throw TunnelNetworkError(TunnelNetworkErrorKind::missingTunnel);
            }
            ActivationContext context{*self->m_directory, self->m_previousInterfaces,
                                      self->m_ownedTunnelInterface, self->m_dns};
            self->m_environment.activation->activate(context);
            reply(true, std::nullopt);
        } catch (const TunnelNetworkError& error) {
            switch (error.kind()) {
                case TunnelNetworkErrorKind::routeConflict:
                    reply(false, std::string(kRouteConflictText));
                    return;
                case TunnelNetworkErrorKind::dnsUnavailable:
                    reply(false, std::string(kDnsUnavailableText));
                    return;
                case TunnelNetworkErrorKind::missingTunnel:
                    break;
            }
            reply(false, std::string(kMissingTunnelText));
        } catch (const std::exception&) {
            reply(false, std::string(kMissingTunnelText));
        }
    });
}

// The session stays valid, so a new prepare may follow a successful shutdown. After a false reply
// the call can be repeated.
void TunnelSession::shutdown(bool recovering, ShutdownReply reply) {
    m_queue.post([self = shared_from_this(), recovering, reply = std::move(reply)] {
        reply(self->stopWorker(recovering));
    });
}

void TunnelSession::invalidate(std::function<void(bool)> completion) {
    m_queue.post([self = shared_from_this(), completion = std::move(completion)]() mutable {
        // Set before the cleanup and not undone, so a prepare queued behind this one, or run
        // between two retries, is refused.
        self->m_valid = false;
        self->finishInvalidation(std::move(completion));
    });
}

void TunnelSession::finishInvalidation(std::function<void(bool)> completion) {
    if (stopWorker(false)) {
        completion(true);
        return;
    }
    // The slot stays taken until this succeeds, however long that takes: a new client must
    // not get a tunnel while this one's is still up.
    m_queue.postAfter(m_environment.timings.cleanupRetry,
                      [self = shared_from_this(), completion = std::move(completion)]() mutable {
                          self->finishInvalidation(std::move(completion));
                      });
}

std::string TunnelSession::readLine(int fd, long limit) {
    std::string line;
    for (;;) {
        // Tested before each read, so the line feed must arrive while fewer than `limit` bytes are
        // held: with a limit of 4, "abc" and its line feed are returned, but "abcd" throws before
        // a fifth byte is read.
        if (limit <= 0 || static_cast<long>(line.size()) >= limit) {
            throw HelperError(HelperErrorKind::invalidRequest);
        }
        char byte = 0;
        const auto count = ::read(fd, &byte, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throwErrno("read");
        }
        // Input that ends without a line feed is an error, and the part read so far is dropped.
        if (count == 0) {
            throw HelperError(HelperErrorKind::unavailable);
        }
        if (byte == '\n') {
            return line;
        }
        line.push_back(byte);
    }
}

std::string TunnelSession::prepareOnQueue(const std::string& certificate,
                                          const std::string& config) {
    if (!m_valid || m_process) {
        throw HelperError(HelperErrorKind::busy);
    }
    // Comes before this prepare creates a folder or a process, so rejected input leaves nothing
    // new to undo.
    QuilHelperInput::validate(certificate, config);
    const auto interfaces = m_environment.interfaces->snapshot();
    if (!interfaces) {
        throw HelperError(HelperErrorKind::unavailable);
    }
    // Must be recorded before the launch: an interface missing from this set is later taken for
    // the worker's tunnel.
    m_previousInterfaces = TunnelInterfaces::names(*interfaces);
    m_directory = makeSessionDirectory();
    const auto folder = *m_directory;
    HelperFiles::writeAtomically(folder / kProfileName, config);

    auto [outputRead, outputWrite] = makePipe();
    auto [inputRead, inputWrite] = makePipe();
    const auto executable = m_environment.workerExecutable();
    m_input = std::move(inputWrite);
    // Numbers the launches so that a late exit notice cannot be taken for the current worker's: a
    // notice from launch 1 is ignored once `m_processLaunch` is 2.
    const auto launch = ++m_launches;
    m_process = WorkerProcess::launch(
        {executable,
         {"--core-worker", folder.string()},
         {"PATH=/usr/bin:/bin", "TMPDIR=" + folder.string()},
         inputRead.get(),
         outputWrite.get()},
        [weak = weak_from_this(), launch] {
            // The callback holds the session weakly, because the session owns the process and a
            // strong reference could keep both alive.
            if (auto self = weak.lock()) {
                self->m_queue.post([self, launch] { self->workerEnded(launch); });
            }
        });
    // Set in time even if the worker exits at once, since `workerEnded` is queued behind this
    // running prepare.
    m_processLaunch = launch;
    // Only the worker may hold these ends, so its exit closes the reply pipe for the reader.
    inputRead.reset();
    outputWrite.reset();

    const Json request = {{"certificate", certificate}};
    // The pipe stays open after the request; closing it is how a stop first asks the worker to
    // exit.
    HelperFiles::writeAll(m_input->get(), request.dump() + "\n");

    auto reply = Json::parse(awaitWorkerReply(std::move(outputRead)));
    const auto port = reply.is_object() ? reply.find("port") : reply.end();
    const auto serverCertificate = reply.is_object() ? reply.find("certificate") : reply.end();
    // The object test comes first, so the iterators are used only when they are real. The worker
    // must also still run, as it may have died just after replying.
    if (!reply.is_object() || port == reply.end() || !port->is_number_integer() ||
        serverCertificate == reply.end() || !serverCertificate->is_string() ||
        !m_process->isRunning()) {
        throw HelperError(HelperErrorKind::unavailable);
    }
    // The worker's own fields are kept and two are added: for a folder /b/x, `configPath` is
    // /b/x/profile.json and `sessionID` is x, the same id the exit callback receives.
    reply["configPath"] = (folder / kProfileName).string();
    reply["sessionID"] = folder.filename().string();
    HelperLog::info("session " + folder.filename().string() + " started, worker process " +
                    std::to_string(m_process->processIdentifier()));
    return reply.dump();
}

std::string TunnelSession::awaitWorkerReply(UniqueFd output) {
    const auto deadline = std::chrono::steady_clock::now() + m_environment.timings.replyWait;
    auto holder = std::make_shared<WorkerReply>();
    // A blocking read has no time limit of its own, so it runs on a detached thread that owns the
    // descriptor and shares the holder. The wait can then give up at the deadline while the read
    // goes on until a line, an error or the end of input.
    std::thread([holder, output = std::move(output)] {
        std::optional<std::string> line;
        try {
            line = readLine(output.get(), kReplyLineLimit);
        } catch (const std::exception&) {
        }
        std::lock_guard lock(holder->mutex);
        holder->data = std::move(line);
        holder->done = true;
        holder->ready.notify_all();
    }).detach();
    std::unique_lock lock(holder->mutex);
    if (!holder->ready.wait_until(lock, deadline, [&] { return holder->done; }) || !holder->data) {
        throw HelperError(HelperErrorKind::unavailable);
    }
    return *holder->data;
}

std::filesystem::path TunnelSession::makeSessionDirectory() {
    const auto& base = m_environment.baseFolder;
    // An existing folder is accepted here because its owner and mode are checked below.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        throwErrno("mkdir");
    }
    // Opened without following a final link and checked through the descriptor, so the folder
    // that was checked is the one the session folder goes into.
    UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ELOOP || errno == ENOTDIR) {
            throw HelperError(HelperErrorKind::insecureStorage);
        }
        throwErrno("open");
    }
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) {
        throwErrno("fstat");
    }
    // The mask includes the setuid, setgid and sticky bits, so 01700 is refused just as 0755 is.
    if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & 07777) != 0700) {
        throw HelperError(HelperErrorKind::insecureStorage);
    }
    const auto id = Uuid::random();
    // Fails if the name already exists, so two sessions cannot share a folder.
    if (::mkdirat(folder.get(), id.c_str(), 0700) != 0) {
        throwErrno("mkdirat");
    }
    const auto session = base / id;
    if (::mkdir((session / "data").c_str(), 0700) != 0) {
        // Saved first because the removal may overwrite `errno`. The folder is removed here since
        // `m_directory` is not set yet and `releaseFolder` would not know of it.
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove_all(session, ignored);
        throw std::system_error(error, std::generic_category(), "mkdir");
    }
    return session;
}

void TunnelSession::workerEnded(std::uint64_t launch) {
    // After a completed stop `m_process` is empty, so an exit the session itself brought about is
    // not reported. Otherwise `m_process` is kept, and a later stop still goes through the full
    // cleanup.
    if (!m_process || m_processLaunch != launch || !m_directory) {
        return;
    }
    m_dns.clear();
    m_onWorkerExit(m_directory->filename().string());
}

bool TunnelSession::stopWorker(bool recovering) {
    // A worker that exited by itself still counts as one here until it has been cleaned up;
    // `recovering` matters only when there is none.
    return m_process ? stopRunningWorker() : cleanWithoutWorker(recovering);
}

bool TunnelSession::stopRunningWorker() {
    // If activation did not record the tunnel's name, it is looked up now, while the worker may
    // still hold the interface.
    if (!m_ownedTunnelInterface) {
        if (const auto interfaces = m_environment.interfaces->snapshot()) {
            m_ownedTunnelInterface = TunnelInterfaces::findNew(*interfaces, m_previousInterfaces);
        }
    }
    if (m_input) {
        m_input->reset();
    }
    const auto& timings = m_environment.timings;
    // Each step is harsher than the last: closed input, terminate, kill. With the default timings
    // the waits add up to at most 10 + 2 + 2 = 14 s.
    if (!m_process->waitForExit(timings.inputClosedWait)) {
        m_process->terminate();
        if (!m_process->waitForExit(timings.terminateWait)) {
            m_process->kill();
            if (!m_process->waitForExit(timings.killWait)) {
                return false;
            }
        }
    }
    if (!m_dns.clear()) {
        return false;
    }
    // The process is forgotten only after DNS is cleared and the tunnel is gone; returning earlier
    // keeps `m_process`, so the next attempt repeats these steps.
    if (!TunnelInterfaces::tunnelRemoved(m_environment.interfaces->snapshot(), m_previousInterfaces,
                                         m_ownedTunnelInterface)) {
        return false;
    }
    m_process.reset();
    m_input.reset();
    releaseFolder();
    return true;
}

bool TunnelSession::cleanWithoutWorker(bool recovering) {
    if (!m_dns.clear()) {
        return false;
    }
    const auto interfaces = m_environment.interfaces->snapshot();
    // A session that has prepared nothing skips the interface check unless the caller is
    // recovering; it has no tunnel of its own to wait for.
    if ((m_directory || m_input || recovering) &&
        !TunnelInterfaces::tunnelRemoved(interfaces, m_previousInterfaces, std::nullopt)) {
        return false;
    }
    m_input.reset();
    releaseFolder();
    return true;
}

void TunnelSession::releaseFolder() {
    // A folder that cannot be deleted does not make the stop fail: the worker and the tunnel,
    // which are what matter, are gone by now.
    if (m_directory) {
        std::error_code ignored;
        std::filesystem::remove_all(*m_directory, ignored);
        HelperLog::info("session " + m_directory->filename().string() + " ended");
    }
    // Cleared even if the deletion failed, so it is not tried again and the next prepare starts
    // with a new folder.
    m_directory.reset();
    m_ownedTunnelInterface.reset();
}

}  // namespace quil::helper
