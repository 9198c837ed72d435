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

const Logger& logger() {
    static const Logger& log = Logger::get(QStringLiteral("LinkListener"));
    return log;
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) {
                ::close(m_fd);
            }
            m_fd = other.release();
        }
        return *this;
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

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

// The folder's lock: starts that look for a listener and the one that sets itself up as the
// listener take turns, so two starts at once never both listen.
Fd lockFolder(const std::filesystem::path& socket) {
    const std::string path = (socket.parent_path() / "links.lock").string();
    Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() >= 0) {
        while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return lock;
}

// A connected socket to the listener on `socket`; -1 when nothing listens there.
int connectTo(const std::filesystem::path& socket) {
    const auto address = addressOf(socket);
    if (!address) {
        return -1;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return -1;
    }
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? fd.release() : -1;
}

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

// The folder of the socket, the user's own and closed to others.
bool prepareFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return false;
    }
    return (info.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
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
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument.startsWith(QStringLiteral("quilvpn:"), Qt::CaseInsensitive)) {
            return argument;
        }
    }
    return std::nullopt;
}

Outcome send(const std::filesystem::path& socket, const std::string& link, int waitMs) {
    Fd fd;
    {
        Fd lock = lockFolder(socket);
        fd = Fd(connectTo(socket));
    }
    if (fd.get() < 0) {
        return Outcome::noInstance;
    }
    if (link.size() > kMaxLink || link.find('\n') != std::string::npos || !writeAll(fd.get(), link + "\n")) {
        return Outcome::refused;
    }
    ::shutdown(fd.get(), SHUT_WR);
    pollfd wait{.fd = fd.get(), .events = POLLIN, .revents = 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    char reply[3] = {};
    if (ready <= 0 || ::recv(fd.get(), reply, sizeof(reply), 0) != 3 || std::memcmp(reply, "ok\n", 3) != 0) {
        return Outcome::refused;
    }
    return Outcome::delivered;
}

}  // namespace link_handover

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

std::unique_ptr<LinkListener> LinkListener::listen(const std::filesystem::path& socket,
                                                   std::function<void(const QString&)> onLink, PeerUid peerUid) {
    const auto address = addressOf(socket);
    if (!address || !prepareFolder(socket.parent_path())) {
        logger().warning(QStringLiteral("no folder for handed-over links"));
        return nullptr;
    }
    Fd lock = lockFolder(socket);
    if (Fd live(connectTo(socket)); live.get() >= 0) {
        // Another instance of this user serves links already.
        return nullptr;
    }
    // Whatever stands there belongs to an instance that died: only a socket is replaced.
    struct stat info {};
    if (::lstat(socket.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || ::unlink(socket.c_str()) != 0) {
            logger().warning(QStringLiteral("the links socket's place is taken"));
            return nullptr;
        }
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::chmod(socket.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
        logger().warning(QStringLiteral("cannot listen for handed-over links: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return nullptr;
    }
    auto listener = std::unique_ptr<LinkListener>(new LinkListener(socket, fd.release(), std::move(onLink), std::move(peerUid)));
    if (::lstat(socket.c_str(), &info) == 0) {
        listener->m_inode = info.st_ino;
    }
    return listener;
}

LinkListener::LinkListener(std::filesystem::path socket, int fd, std::function<void(const QString&)> onLink,
                           PeerUid peerUid)
    : m_socket(std::move(socket)),
      m_fd(fd),
      m_onLink(std::move(onLink)),
      m_peerUid(std::move(peerUid)),
      m_notifier(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { accept(); });
}

LinkListener::~LinkListener() {
    while (!m_peers.empty()) {
        drop(m_peers.begin()->first);
    }
    m_notifier.reset();
    ::close(m_fd);
    // The socket goes with the instance, unless a later one has taken its place already.
    struct stat info {};
    if (::lstat(m_socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == m_inode) {
        ::unlink(m_socket.c_str());
    }
}

void LinkListener::accept() {
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    const std::optional<uid_t> uid = m_peerUid(fd);
    if (!uid || *uid != ::geteuid()) {
        logger().warning(QStringLiteral("refused a link from a peer of another user"));
        ::close(fd);
        return;
    }
    auto peer = std::make_unique<Peer>();
    peer->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(peer->notifier.get(), &QSocketNotifier::activated, this, [this, fd] { read(fd); });
    peer->deadline = std::make_unique<QTimer>();
    peer->deadline->setSingleShot(true);
    connect(peer->deadline.get(), &QTimer::timeout, this, [this, fd] { drop(fd); });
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
        if (end > link_handover::kMaxLink) {
            logger().warning(QStringLiteral("refused an over-long link"));
            drop(fd);
            return;
        }
        const QString link = QString::fromUtf8(peer.line.data(), static_cast<qsizetype>(end));
        writeAll(fd, "ok\n");
        drop(fd);
        logger().info(QStringLiteral("a link was handed over"));
        m_onLink(link);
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
    found->second->notifier.release()->deleteLater();
    found->second->deadline->stop();
    found->second->deadline.release()->deleteLater();
    m_peers.erase(found);
    ::close(fd);
}

}  // namespace quil::host
