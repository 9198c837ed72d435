#include "service/peer_user.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quil::service::peer_user {

namespace {

// An address as the tables print it: each 32-bit word of the address as it lies in memory, in
// upper-case hex, then ":" and the port.
std::string tableAddress(const std::uint32_t* words, std::size_t count, std::uint16_t networkPort) {
    std::string text;
    char word[9];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(words[i]));
        text += word;
    }
    char port[6];
    std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(ntohs(networkPort)));
    return text + ":" + port;
}

std::string tableAddress(const in_addr& address, std::uint16_t port) {
    std::uint32_t word = 0;
    std::memcpy(&word, &address, sizeof word);
    return tableAddress(&word, 1, port);
}

std::string tableAddress(const in6_addr& address, std::uint16_t port) {
    std::array<std::uint32_t, 4> words{};
    std::memcpy(words.data(), &address, sizeof words);
    return tableAddress(words.data(), words.size(), port);
}

// ::ffff:a.b.c.d, the form an IPv6 socket connected to an IPv4 address has in tcp6.
in6_addr mapped(const in_addr& address) {
    in6_addr six{};
    six.s6_addr[10] = 0xFF;
    six.s6_addr[11] = 0xFF;
    std::memcpy(&six.s6_addr[12], &address, sizeof address);
    return six;
}

// The owner of the table's socket whose own end is `local` and whose other end is `remote`.
std::optional<uid_t> ownerIn(const char* table, const std::string& local,
                             const std::string& remote) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the column names
    while (std::getline(file, line)) {
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
        std::istringstream fields(line);
        std::string slot, ownEnd, otherEnd, skipped;
        long long uid = -1;
        const bool read = static_cast<bool>(fields >> slot >> ownEnd >> otherEnd >> skipped >>
                                            skipped >> skipped >> skipped >> uid);
        if (read && ownEnd == local && otherEnd == remote && uid >= 0) {
            return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> of(int socket) {
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t oursLength = sizeof ours;
    socklen_t theirsLength = sizeof theirs;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0 ||
        ours.ss_family != theirs.ss_family) {
        return std::nullopt;
    }
    // The client's socket is listed with its own address first and ours second.
    if (ours.ss_family == AF_INET) {
        const auto& server = reinterpret_cast<const sockaddr_in&>(ours);
        const auto& client = reinterpret_cast<const sockaddr_in&>(theirs);
        if (auto owner = ownerIn("/proc/net/tcp", tableAddress(client.sin_addr, client.sin_port),
                                 tableAddress(server.sin_addr, server.sin_port))) {
            return owner;
        }
        return ownerIn("/proc/net/tcp6", tableAddress(mapped(client.sin_addr), client.sin_port),
                       tableAddress(mapped(server.sin_addr), server.sin_port));
    }
    if (ours.ss_family == AF_INET6) {
        const auto& server = reinterpret_cast<const sockaddr_in6&>(ours);
        const auto& client = reinterpret_cast<const sockaddr_in6&>(theirs);
        return ownerIn("/proc/net/tcp6", tableAddress(client.sin6_addr, client.sin6_port),
                       tableAddress(server.sin6_addr, server.sin6_port));
    }
    return std::nullopt;
}

}  // namespace quil::service::peer_user
