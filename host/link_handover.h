#pragma once

#include "tunnel-helper/unique_fd.h"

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

// Later starts of the program handed to the one already running, over a Unix socket of the
// user's own. The desktop starts the program anew for every link it opens, and the user starts it
// again while its window sits in the tray; each later start hands over its request and ends
// before it starts anything, so one app serves them all. A request is one line: the start's link,
// or nothing for a plain start. The running app checks a link like any other link from outside.
namespace link_handover {

// At most this many bytes of link on one line.
inline constexpr std::size_t kMaxLink = 4096;
// How long a later start waits for the running app's receipt. The app answers from its event
// loop, which its own start-up may hold for a few seconds at a time.
inline constexpr int kReceiptWaitMs = 20000;

// The socket: "quilvpn/links.sock" below the user's runtime folder; none without that folder (no
// hand-over then).
std::optional<std::filesystem::path> socketPath(const char* runtimeDirectory);

// The link among the program's arguments: the first one in the app's scheme ("quilvpn:"), as the
// desktop entry passes it.
std::optional<QString> startLink(int argc, const char* const* argv);

enum class Outcome {
    delivered,   // the running app took the request
    noInstance,  // nothing listens (no socket, or one left by an instance that died)
    refused,     // an app listens but did not take the request (too long, or it went away meanwhile)
};

}  // namespace link_handover

// The running app's end: listens on the socket and hands each request from a peer of the same
// user to the app, on the event loop. A peer of another user, a line longer than the limit or a
// peer that stays silent is dropped without a word. Made by `claim` before the application
// exists, served once it does; the socket goes with it.
class LinkListener final : public QObject {
    Q_OBJECT
public:
    // The user id of the peer on a connected socket; none when it cannot be told.
    using PeerUid = std::function<std::optional<uid_t>(int fd)>;
    static std::optional<uid_t> kernelPeerUid(int fd);

    struct Claim {
        // delivered or refused: an app listens there; noInstance: none does.
        link_handover::Outcome outcome = link_handover::Outcome::noInstance;
        // With noInstance, when `becomeApp` agreed and the socket could be made.
        std::unique_ptr<LinkListener> listener;
    };

    // One start's turn at the socket, taken under the folder's lock so that two starts at once
    // never both listen: a live listener is handed `request` (the start's link, or empty), and
    // where none listens and `becomeApp` agrees, this start binds the socket for itself (making
    // its folder 0700 and replacing a socket left by an instance that died). `becomeApp` runs
    // under the lock, so what it decides is decided for one start at a time.
    static Claim claim(const std::filesystem::path& socket, const std::string& request,
                       const std::function<bool()>& becomeApp, PeerUid peerUid = &kernelPeerUid,
                       int waitMs = link_handover::kReceiptWaitMs);
    ~LinkListener() override;

    // Starts answering peers, those that connected before included. Needs the event loop's
    // dispatcher, which comes with the application object.
    void serve(std::function<void(const QString& request)> onRequest);

    // How long a connected peer may take to send its line.
    static constexpr int kLineWaitMs = 2000;

private:
    struct Peer;
    LinkListener(std::filesystem::path socket, helper::UniqueFd fd, PeerUid peerUid);
    void accept();
    void read(int fd);
    void drop(int fd);

    std::filesystem::path m_socket;
    ino_t m_inode = 0;  // of the socket this listener made
    helper::UniqueFd m_fd;
    std::function<void(const QString&)> m_onRequest;
    PeerUid m_peerUid;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::map<int, std::unique_ptr<Peer>> m_peers;
};

}  // namespace quil::host
