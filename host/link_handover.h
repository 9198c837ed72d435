#pragma once

#include <sys/types.h>

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;
class QTimer;

namespace quil::host {

// Links (quilvpn:…) handed from a second start of the program to the one already running, over a
// Unix socket of the user's own. The desktop starts the program anew for every link it opens; the
// second start hands its link over and ends before it starts anything, so one app serves them
// all. The socket carries nothing but links, one line each, and the running app checks each one
// like any other link from outside.
namespace link_handover {

// At most this many bytes of link on one line.
inline constexpr std::size_t kMaxLink = 4096;

// The socket: "quilvpn/links.sock" below the user's runtime folder; none without that folder (no
// hand-over then: every start is a start of its own).
std::optional<std::filesystem::path> socketPath(const char* runtimeDirectory);

// The link among the program's arguments: the first one in the app's scheme ("quilvpn:"), as the
// desktop entry passes it.
std::optional<QString> startLink(int argc, const char* const* argv);

enum class Outcome {
    delivered,   // the running app took the link
    noInstance,  // nothing listens (no socket, or one left by an instance that died)
    refused,     // an app listens but did not take the link (too long, or it went away meanwhile)
};

// Sends `link` to the app listening on `socket` and waits (at most `waitMs`) for its receipt.
Outcome send(const std::filesystem::path& socket, const std::string& link, int waitMs = 3000);

}  // namespace link_handover

// The running app's end: listens on the socket and hands each link from a peer of the same user
// to `onLink`, on the event loop. A peer of another user, a line longer than the limit or a peer
// that stays silent is dropped without a word. Made on the event loop's thread.
class LinkListener final : public QObject {
    Q_OBJECT
public:
    // The user id of the peer on a connected socket; none when it cannot be told.
    using PeerUid = std::function<std::optional<uid_t>(int fd)>;
    static std::optional<uid_t> kernelPeerUid(int fd);

    // Listens on `socket`, making its folder (0700) and replacing a socket left by an instance
    // that died. None when another instance listens there already, or when the socket can't be
    // made; the app then runs without taking links handed over.
    static std::unique_ptr<LinkListener> listen(const std::filesystem::path& socket,
                                                std::function<void(const QString&)> onLink,
                                                PeerUid peerUid = &kernelPeerUid);
    ~LinkListener() override;

    // How long a connected peer may take to send its line.
    static constexpr int kLineWaitMs = 2000;

private:
    struct Peer;
    LinkListener(std::filesystem::path socket, int fd, std::function<void(const QString&)> onLink, PeerUid peerUid);
    void accept();
    void read(int fd);
    void drop(int fd);

    std::filesystem::path m_socket;
    ino_t m_inode = 0;  // of the socket this listener made
    int m_fd;
    std::function<void(const QString&)> m_onLink;
    PeerUid m_peerUid;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::map<int, std::unique_ptr<Peer>> m_peers;
};

}  // namespace quil::host
