/*
 * Settles which start is the running app, and carries later starts' requests to it over a Unix
 * stream socket. `claim` runs first and needs no event loop: under the folder's lock it either
 * connects and delivers its one-line request, or binds the socket itself and returns a listener.
 * Connections then wait in the kernel's queue until `serve` attaches a notifier. From there
 * `accept` registers a peer under its descriptor, `read` gathers bytes up to the newline, answers
 * "ok\n" and calls the callback, and `drop` is the shared way out for registered peers.
 */
#include "host/link_handover.h"

#include "app/core/logging/logger.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quil::host {

namespace {

using helper::UniqueFd;

const Logger& logger() {
    static const Logger& log = Logger::get(QStringLiteral("LinkListener"));
    return log;
}

// The path is copied with its closing zero, so it must be shorter than `sun_path`: with Linux's
// 108 bytes, 107 characters fit and 108 give no address.
std::optional<sockaddr_un> addressOf(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socket.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The folder's lock: starts take turns at looking for a listener and setting themselves up as
// one, so two starts at once never both listen.
UniqueFd lockFolder(const std::filesystem::path& socket) {
    const std::string path = (socket.parent_path() / "links.lock").string();
    // The lock belongs to this open descriptor and ends when it is closed, so the returned
    // object's lifetime is the length of the turn.
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.valid()) {
        while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return lock;
}

// A connected socket to the listener at `address`; invalid when nothing listens there.
UniqueFd connectTo(const sockaddr_un& address) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return fd;
    }
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    // An invalid descriptor is the caller's only sign that nobody listens, so a socket that failed
    // to connect must not be returned.
    if (result != 0) {
        fd.reset();
    }
    return fd;
}

// `send` may take only part of the data, so the rest is offered again from `written`. MSG_NOSIGNAL
// makes a vanished peer an error here instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the request on a connected socket and waits (at most `waitMs`) for the receipt.
link_handover::Outcome deliver(int fd, const std::string& request, int waitMs) {
    using link_handover::Outcome;
    // The newline marks the end of the request, so one inside it would make the listener take only
    // the part before. A request of 4096 bytes passes; one of 4097 is refused before anything is
    // sent.
    if (request.size() > link_handover::kMaxLink || request.find('\n') != std::string::npos ||
        !writeAll(fd, request + "\n")) {
        return Outcome::refused;
    }
    ::shutdown(fd, SHUT_WR);
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    char reply[3] = {};
    // `recv` gives 0 when the listener closed the connection without a receipt, as it does for a
    // peer it drops, so that counts as refused just like a timeout.
    if (ready <= 0 || ::recv(fd, reply, sizeof(reply), 0) != 3 || std::memcmp(reply, "ok\n", 3) != 0) {
        return Outcome::refused;
    }
    return Outcome::delivered;
}

// The folder of the socket, the user's own and closed to others.
bool prepareFolder(const std::filesystem::path& folder) {
    // Only the last folder is created; its parent must exist. EEXIST is no failure yet, because
    // the checks below decide whether what stands there will do.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    // `lstat` doesn't follow a symbolic link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return false;
    }
    return (info.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

// A listening socket at `address`, replacing whatever socket stands there (one left by an
// instance that died: the caller found nothing listening); invalid when it can't be made.
UniqueFd bindListening(const std::filesystem::path& socket, const sockaddr_un& address) {
    struct stat info {};
    // `bind` fails on a path that exists even when nobody listens there, so the old socket has to
    // be unlinked first.
    if (::lstat(socket.c_str(), &info) == 0) {
        // Only a socket is replaced.
        if (!S_ISSOCK(info.st_mode) || ::unlink(socket.c_str()) != 0) {
            logger().warning(QStringLiteral("the links socket's place is taken"));
            return UniqueFd();
        }
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The mode is narrowed between `bind` and `listen`: until `listen` succeeds connections are
    // refused, so none gets in under the wider mode.
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(socket.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
        logger().warning(QStringLiteral("cannot listen for later starts: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return UniqueFd();
    }
    return fd;
}

}  // namespace

namespace link_handover {

std::optional<std::filesystem::path> socketPath(const char* runtimeDirectory) {
    if (runtimeDirectory == nullptr || runtimeDirectory[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(runtimeDirectory) / "quilvpn" / "links.sock";
}

std::optional<QString> startLink(int argc, const char* const* argv) {
    // Counting starts at 1 because argv[0] is the program's name. Case is ignored in the match,
    // but the argument is returned as it was written.
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument.startsWith(QStringLiteral("quilvpn:"), Qt::CaseInsensitive)) {
            return argument;
        }
    }
    return std::nullopt;
}

}  // namespace link_handover

// One accepted connection; its descriptor is the key in `m_peers`. `line` keeps raw bytes, so a
// UTF-8 character split between two reads is decoded only once it is whole.
struct LinkListener::Peer {
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> deadline;
    std::string line;
};

std::optional<uid_t> LinkListener::kernelPeerUid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) {
        return std::nullopt;
    }
    return credentials.uid;
}

LinkListener::Claim LinkListener::claim(const std::filesystem::path& socket, const std::string& request,
                                        const std::function<bool()>& becomeApp, PeerUid peerUid, int waitMs) {
    const auto address = addressOf(socket);
    if (!address || !prepareFolder(socket.parent_path())) {
        // A folder that isn't the user's own is no place to hand a link to, nor to listen in.
        logger().warning(QStringLiteral("no folder for later starts' requests"));
        // The answer makes no difference here: either way the caller gets noInstance without a
        // listener.
        becomeApp();
        return {};
    }
    // Held until return on the path that binds, so a start waiting for the lock finds this one
    // already listening when its turn comes.
    UniqueFd lock = lockFolder(socket);
    if (UniqueFd live = connectTo(*address); live.valid()) {
        // The listener is found; waiting for its receipt needs the lock no more.
        lock.reset();
        return {.outcome = deliver(live.get(), request, waitMs), .listener = nullptr};
    }
    if (!becomeApp()) {
        return {};
    }
    // `becomeApp` has agreed by now, so a failure here still reports noInstance, just without a
    // listener.
    UniqueFd fd = bindListening(socket, *address);
    if (!fd.valid()) {
        return {};
    }
    auto listener = std::unique_ptr<LinkListener>(new LinkListener(socket, std::move(fd), std::move(peerUid)));
    struct stat info {};
    // The inode tells this socket from a later one at the same path; the destructor compares it
    // before unlinking.
    if (::lstat(socket.c_str(), &info) == 0) {
        listener->m_inode = info.st_ino;
    }
    return {.outcome = link_handover::Outcome::noInstance, .listener = std::move(listener)};
}

LinkListener::LinkListener(std::filesystem::path socket, UniqueFd fd, PeerUid peerUid)
    : m_socket(std::move(socket)), m_fd(std::move(fd)), m_peerUid(std::move(peerUid)) {}

LinkListener::~LinkListener() {
    // `drop` erases the entry it is given, so the loop takes the first one anew each time instead
    // of keeping an iterator.
    while (!m_peers.empty()) {
        drop(m_peers.begin()->first);
    }
    // The notifier goes before the descriptor it watches is closed.
    m_notifier.reset();
    m_fd.reset();
    // The socket goes with the instance, unless a later one has taken its place already.
    struct stat info {};
    if (::lstat(m_socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == m_inode) {
        ::unlink(m_socket.c_str());
    }
}

void LinkListener::serve(std::function<void(const QString&)> onRequest) {
    // Set before the notifier exists, so no request can arrive while the callback is empty.
    m_onRequest = std::move(onRequest);
    m_notifier = std::make_unique<QSocketNotifier>(m_fd.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { accept(); });
}

void LinkListener::accept() {
    // Takes one connection per signal; while others are queued the descriptor stays readable and
    // the notifier fires again.
    const int fd = ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    const std::optional<uid_t> uid = m_peerUid(fd);
    if (!uid || *uid != ::geteuid()) {
        logger().warning(QStringLiteral("refused a request from a peer of another user"));
        ::close(fd);
        return;
    }
    auto peer = std::make_unique<Peer>();
    peer->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // The handlers capture the descriptor, not the peer, and look it up again, so they hold no
    // pointer to an erased entry.
    connect(peer->notifier.get(), &QSocketNotifier::activated, this, [this, fd] { read(fd); });
    peer->deadline = std::make_unique<QTimer>();
    peer->deadline->setSingleShot(true);
    connect(peer->deadline.get(), &QTimer::timeout, this, [this, fd] { drop(fd); });
    // Runs from the connection on and isn't restarted by arriving bytes, so sending slowly buys no
    // more time.
    peer->deadline->start(kLineWaitMs);
    m_peers.emplace(fd, std::move(peer));
}

void LinkListener::read(int fd) {
    const auto found = m_peers.find(fd);
    if (found == m_peers.end()) {
        return;
    }
    Peer& peer = *found->second;
    char buffer[1024];
    // Reads until the line is complete or the socket is drained. A link of 4096 bytes and its
    // newline fill four buffers of 1024 and leave one byte for a fifth.
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            drop(fd);  // ended before its line did
            return;
        }
        peer.line.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = peer.line.find('\n');
        if (end == std::string::npos) {
            if (peer.line.size() > link_handover::kMaxLink) {
                logger().warning(QStringLiteral("refused an over-long link"));
                drop(fd);
                return;
            }
            continue;
        }
        // The newline may arrive in the same chunk that passes the limit: with 4000 bytes held,
        // one found at offset 4500 ends up here.
        if (end > link_handover::kMaxLink) {
            logger().warning(QStringLiteral("refused an over-long link"));
            drop(fd);
            return;
        }
        const QString request = QString::fromUtf8(peer.line.data(), static_cast<qsizetype>(end));
        // Sent before the callback runs, so the other start needn't wait for the app's work. A
        // failed send changes nothing: the request is still served.
        writeAll(fd, "ok\n");
        // This destroys `peer`, so the request was copied out above.
        drop(fd);
        // The link itself never reaches the log: it carries an invitation's secret.
        logger().info(request.isEmpty() ? QStringLiteral("another start asked for the window")
                                        : QStringLiteral("another start handed over a link"));
        m_onRequest(request);
        return;
    }
}

void LinkListener::drop(int fd) {
    const auto found = m_peers.find(fd);
    if (found == m_peers.end()) {
        return;
    }
    // Called from the peer's own notifier or timer: they go once their signal has returned.
    found->second->notifier->setEnabled(false);
    // The disabled notifier may outlive the descriptor, whose number the next accepted connection
    // can reuse.
    found->second->notifier.release()->deleteLater();
    found->second->deadline->stop();
    found->second->deadline.release()->deleteLater();
    m_peers.erase(found);
    ::close(fd);
}

}  // namespace quil::host
