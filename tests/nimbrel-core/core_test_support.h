/*
 * Gives the core's tests the outside world they need: throw-away folders, loopback sockets, a
 * certificate relabelled for the core, and an echo server as the far end of a tunnel. The socket
 * helpers block and use plain file descriptors, which the caller closes. TempFolder and EchoServer
 * clean up in their destructors, so the order in which a test declares them decides what is still
 * alive during teardown.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace nimbrel::test {

// A fresh folder per test, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs the string's own
        // writable buffer.
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would name the same folder, and the first of the two to be destroyed would delete it
    // under the other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A loopback port that was free a moment ago, the way the app and the worker pick one.
inline int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which lets the kernel choose one; getsockname then writes the
    // chosen port back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Connects to 127.0.0.1:port; -1 on failure.
inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// Reads until the text holds `until` or the peer closes.
inline std::string readUntil(int fd, std::string_view until) {
    std::string out;
    char buffer[512];
    // The whole text is searched again after each read, so a marker split across two reads is
    // found. Bytes that arrive together with the marker stay in the result, which may therefore
    // run past it.
    while (out.find(until) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The client certificate the way the helper hands it to the core: label "PUBLIC KEY".
inline std::string asPublicKeyLabel(std::string pem) {
    // Handles the BEGIN and the END line. "CERTIFICATE" is 11 characters long, and its replacement
    // does not contain it, so the search ends.
    for (auto at = pem.find("CERTIFICATE"); at != std::string::npos; at = pem.find("CERTIFICATE")) {
        pem.replace(at, 11, "PUBLIC KEY");
    }
    return pem;
}

// A one-connection echo server on a loopback port 0.
class EchoServer {
public:
    // The socket listens before the thread starts, so port() is valid and a client can connect as
    // soon as the constructor returns, even if accept has not been reached.
    EchoServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 4);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            const int client = ::accept(m_listen, nullptr, nullptr);
            if (client < 0)
                return;
            char buffer[512];
            ssize_t n = 0;
            // Ends when the peer closes or fails. MSG_NOSIGNAL turns a write to a closed peer into
            // an error instead of a SIGPIPE that would end the test process.
            while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
                ::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            ::close(client);
        });
    }
    // The shutdown wakes a thread still waiting in accept. A thread already echoing leaves only
    // when its peer closes, so the join waits for that; the descriptor is closed last, while no
    // thread uses it.
    ~EchoServer() {
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    int port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace nimbrel::test
