#include "tunnel-helper/helper_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tunnel-helper/frame_reader.h"
#include "tunnel-helper/helper_log.h"
#include "tunnel-helper/helper_protocol.h"
#include "tunnel-helper/shared/helper_wire.h"
#include "tunnel-helper/tunnel_session.h"

namespace quil::helper {
namespace {

// The sender's credentials of one read; a read without them has pid 0 and is refused.
ucred senderOf(msghdr& message) {
    ucred sender{};
    for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
        } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            // Descriptors are not part of our protocol; never keep one a client pushed in.
            const auto count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
    }
    return sender;
}

}  // namespace

void HelperConnection::resume(Admission admission, std::function<void()> onEnded) {
    m_admission = std::move(admission);
    m_onEnded = std::move(onEnded);
    // Replies are written from the session's queue: a client that stops reading must not be
    // able to stall its session (and with it the cleanup) for longer than this.
    const timeval sendLimit{10, 0};
    ::setsockopt(m_socket.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    send(HelperProtocol::readyNotice());
    std::thread([self = shared_from_this()] { self->serve(); }).detach();
}

void HelperConnection::workerExited(const std::string& sessionId) {
    send(HelperProtocol::workerExitedNotice(sessionId));
}

void HelperConnection::close() {
    ::shutdown(m_socket.get(), SHUT_RDWR);
}

void HelperConnection::serve() {
    FrameReader reader(helper_wire::kMaxFrameBytes);
    std::string buffer(65536, '\0');
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    const auto firstCallDeadline = std::chrono::steady_clock::now() + m_admission.firstCallLimit;
    try {
        for (bool serving = true; serving;) {
            if (!m_session) {
                // Trickled bytes do not buy time: the whole first call must be in by then.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    firstCallDeadline - std::chrono::steady_clock::now());
                pollfd readable{m_socket.get(), POLLIN, 0};
                const int woke =
                    left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
                if (woke < 0 && errno == EINTR) {
                    continue;
                }
                if (woke == 0) {
                    HelperLog::info("refused a client: no call within " +
                                    std::to_string(m_admission.firstCallLimit.count()) +
                                    " ms of the ready notice");
                    break;
                }
            }
            iovec data{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // The kernel never joins bytes of two senders in one read, so each read has one.
            const auto count = ::recvmsg(m_socket.get(), &message, MSG_CMSG_CLOEXEC);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            if (const auto refusal = m_senderCheck(senderOf(message))) {
                HelperLog::info("refused a client: " + *refusal);
                break;
            }
            for (const auto& frame :
                 reader.push({buffer.data(), static_cast<std::size_t>(count)})) {
                serving = handle(frame);
                if (!serving) {
                    break;
                }
            }
        }
    } catch (const std::exception&) {
        // A frame that is not a call: the client is not speaking our protocol.
    }
    // The owner lets go of the connection first, so a client that sees the end finds the
    // helper already free of it.
    m_onEnded();
    ::shutdown(m_socket.get(), SHUT_RDWR);
}

bool HelperConnection::handle(const std::string& frame) {
    const auto request = HelperProtocol::parseRequest(frame);
    if (!m_session) {
        auto claimed = m_admission.claim();
        if (!claimed) {
            if (claimed.error() == Refusal::slotTaken) {
                send(HelperProtocol::busyNotice());
            }
            return false;
        }
        m_session = std::move(*claimed);
    }
    dispatch(request);
    return true;
}

void HelperConnection::dispatch(const HelperRequest& request) {
    const auto id = request.id;
    auto self = shared_from_this();
    switch (request.method) {
        case HelperMethod::health:
            m_session->health([self, id](std::int64_t version, bool running) {
                self->send(HelperProtocol::healthReply(id, version, running));
            });
            break;
        case HelperMethod::prepare:
            m_session->prepare(
                request.certificate, request.config,
                [self, id](std::optional<std::string> document, std::optional<std::string> error) {
                    self->send(HelperProtocol::prepareReply(id, document, error));
                });
            break;
        case HelperMethod::activateNetwork:
            m_session->activateNetwork([self, id](bool success, std::optional<std::string> error) {
                self->send(HelperProtocol::activateNetworkReply(id, success, error));
            });
            break;
        case HelperMethod::shutdown:
            m_session->shutdown(request.recovering, [self, id](bool success) {
                self->send(HelperProtocol::shutdownReply(id, success));
            });
            break;
    }
}

void HelperConnection::send(const std::string& frame) {
    std::lock_guard lock(m_writeMutex);
    std::string_view rest = frame;
    while (!rest.empty()) {
        const auto count = ::send(m_socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;  // the client has gone; its invalidation follows from the reader
        }
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
}

}  // namespace quil::helper
