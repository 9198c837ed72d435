#include "host/helper_relay.h"

#include "app/core/async/main_thread.h"
#include "app/core/async/shared_future.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/platform_exception.h"
#include "tunnel-helper/shared/helper_wire.h"
#include "tunnel-helper/unique_fd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quil::host {
namespace {

using Json = nlohmann::json;

Logger& logger() {
    static Logger& instance = Logger::get(QStringLiteral("HelperRelay"));
    return instance;
}

PlatformException lost() {
    return PlatformException(QStringLiteral("HELPER_LOST"),
                             QStringLiteral("The connection to the helper ended"));
}

// The helper serves another client (another user's app) and let this one go unserved.
PlatformException busy() {
    return PlatformException(QString::fromLatin1(HelperRelay::kBusyCode),
                             QStringLiteral("The helper serves another client"));
}

PlatformException timedOut() {
    return PlatformException(QStringLiteral("HELPER_TIMEOUT"),
                             QStringLiteral("The helper did not answer in time"));
}

}  // namespace

// One connection: its socket, the calls waiting for a reply and the reader thread. Shared with
// the reader, which may outlive the relay by the time it takes to see the socket shut.
struct HelperRelay::Connection {
    helper::UniqueFd socket;
    std::mutex mutex;
    std::map<std::uint64_t, Completer<Json>> pending;
    std::uint64_t nextId = 1;
    bool ended = false;
    // Set by the reader at the helper's busy notice: the end that follows is that refusal.
    std::atomic<bool> refusedBusy = false;
    std::thread reader;

    // Calls wait until the helper's ready notice: it refuses a client that writes before its
    // check has ended. Writers hold `writeMutex`, so frames never interleave.
    std::mutex writeMutex;
    bool ready = false;
    std::vector<std::pair<std::uint64_t, std::string>> unsent;

    bool send(std::uint64_t id, const std::string& frame) {
        std::lock_guard lock(writeMutex);
        if (!ready) {
            unsent.emplace_back(id, frame);
            return true;
        }
        return write(frame);
    }

    // A call given up on: its reply is no longer awaited, and it is not sent if still held.
    void withdraw(std::uint64_t id) {
        {
            std::lock_guard lock(mutex);
            pending.erase(id);
        }
        std::lock_guard lock(writeMutex);
        std::erase_if(unsent, [id](const auto& held) { return held.first == id; });
    }

    // On the reader thread, when the ready notice has come.
    bool becameReady() {
        std::lock_guard lock(writeMutex);
        ready = true;
        for (const auto& [id, frame] : unsent) {
            if (!write(frame)) {
                return false;
            }
        }
        unsent.clear();
        return true;
    }

    bool write(const std::string& frame) {
        const char* data = frame.data();
        std::size_t left = frame.size();
        while (left > 0) {
            const auto count = ::send(socket.get(), data, left, MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return false;
            }
            data += count;
            left -= static_cast<std::size_t>(count);
        }
        return true;
    }

    // What a call on this connection fails with once it has ended.
    PlatformException endError() const { return refusedBusy ? busy() : lost(); }

    // Fails every waiting call; later calls fail at once.
    void end() {
        std::map<std::uint64_t, Completer<Json>> waiting;
        {
            std::lock_guard lock(mutex);
            ended = true;
            waiting.swap(pending);
        }
        for (auto& [id, reply] : waiting) {
            reply.fail(endError());
        }
    }

    void replied(const Json& frame) {
        const auto id = frame.find("id");
        const auto result = frame.find("result");
        if (id == frame.end() || !id->is_number_unsigned() || result == frame.end() ||
            !result->is_object()) {
            return;
        }
        std::optional<Completer<Json>> reply;
        {
            std::lock_guard lock(mutex);
            if (auto found = pending.find(id->get<std::uint64_t>()); found != pending.end()) {
                reply = std::move(found->second);
                pending.erase(found);
            }
        }
        if (reply) {
            reply->complete(*result);
        }
    }
};

std::shared_ptr<HelperRelay> HelperRelay::create(Connector connector, Scheduler& scheduler) {
    return std::shared_ptr<HelperRelay>(new HelperRelay(std::move(connector), scheduler));
}

HelperRelay::HelperRelay(Connector connector, Scheduler& scheduler)
    : m_connector(std::move(connector)), m_scheduler(scheduler) {}

HelperRelay::~HelperRelay() {
    if (m_connection) {
        ::shutdown(m_connection->socket.get(), SHUT_RDWR);
        m_connection->reader.join();
    }
}

void HelperRelay::setNotices(Notices notices) {
    m_notices = std::move(notices);
}

bool HelperRelay::isConnected() const {
    return m_connection != nullptr;
}

bool HelperRelay::ensureConnected() {
    if (m_connection) {
        return true;
    }
    helper::UniqueFd socket(m_connector());
    if (!socket.valid()) {
        return false;
    }
    auto connection = std::make_shared<Connection>();
    connection->socket = std::move(socket);
    std::weak_ptr<HelperRelay> weak = weak_from_this();
    connection->reader = std::thread([connection, weak] {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            const auto count = ::recv(connection->socket.get(), chunk, sizeof chunk, 0);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(count));
            if (buffer.size() > helper_wire::kMaxFrameBytes) {
                break;
            }
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const auto frame = Json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                if (!frame.is_object()) {
                    continue;
                }
                // `value` throws on a member of another type, and nothing on this thread would
                // catch it: a frame whose notice isn't a text is no notice.
                const auto noticeAt = frame.find("notice");
                const std::string notice =
                    noticeAt != frame.end() && noticeAt->is_string() ? noticeAt->get<std::string>() : std::string();
                if (notice == helper_wire::kNoticeReady) {
                    if (!connection->becameReady()) {
                        ::shutdown(connection->socket.get(), SHUT_RDWR);
                    }
                } else if (notice == helper_wire::kNoticeBusy) {
                    connection->refusedBusy = true;
                } else if (notice == helper_wire::kNoticeWorkerExited &&
                    frame.contains("sessionID") && frame["sessionID"].is_string()) {
                    const auto id = QString::fromStdString(frame["sessionID"].get<std::string>());
                    postToMainThread([weak, id] {
                        auto self = weak.lock();
                        if (self && self->m_notices.workerExited) {
                            self->m_notices.workerExited(id);
                        }
                    });
                } else {
                    connection->replied(frame);
                }
            }
        }
        connection->end();
        postToMainThread([weak, connection] {
            if (auto self = weak.lock()) {
                self->connectionEnded(connection);
            }
        });
    });
    m_connection = std::move(connection);
    logger().info(QStringLiteral("Connected to the helper"));
    return true;
}

void HelperRelay::connectionEnded(const std::shared_ptr<Connection>& connection) {
    if (m_connection != connection) {
        return;
    }
    connection->reader.join();
    m_connection.reset();
    if (connection->refusedBusy) {
        // Never served, so nothing was lost; the calls it failed told their callers why.
        return;
    }
    logger().warning(QStringLiteral("The connection to the helper ended"));
    if (m_notices.helperLost) {
        m_notices.helperLost();
    }
}

QCoro::Task<Json> HelperRelay::call(std::string method, Json params, std::optional<Duration> limit) {
    if (!ensureConnected()) {
        throw PlatformException(QStringLiteral("HELPER_UNAVAILABLE"),
                                QStringLiteral("The helper service is not running"));
    }
    auto connection = m_connection;
    Completer<Json> reply;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(connection->mutex);
        if (connection->ended) {
            throw connection->endError();
        }
        id = connection->nextId++;
        connection->pending.emplace(id, reply);
    }
    const Json frame = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!connection->send(id, frame.dump() + "\n")) {
        // The reader sees the end too and fails the call.
        ::shutdown(connection->socket.get(), SHUT_RDWR);
    }
    // Ends with the call: an answered call's time limit goes with it.
    Timer deadline;
    if (limit) {
        std::weak_ptr<Connection> held = connection;
        deadline = m_scheduler.singleShot(*limit, [held, id, reply]() mutable {
            if (auto open = held.lock()) {
                open->withdraw(id);
            }
            reply.fail(timedOut());
        });
    }
    co_return co_await reply.future();
}

int HelperRelay::connectToService(const std::string& socketPath) {
    helper::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    if (!socket.valid() || socketPath.size() >= sizeof address.sun_path) {
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    // Only the real helper runs as root; anything else listening there gets nothing of ours.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != 0) {
        return -1;
    }
    return socket.release();
}

}  // namespace quil::host
