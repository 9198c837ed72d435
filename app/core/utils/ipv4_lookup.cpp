/*
 * Resolves a host name on a detached thread and passes the addresses or the failure back through a
 * completer that the coroutine awaits. The thread works on its own copies of the completer and the
 * name, so it needs nothing from the caller once started.
 */
#include "app/core/utils/ipv4_lookup.h"

#include "app/core/async/shared_future.h"
#include "app/core/error/app_error.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <thread>

namespace quil {

QCoro::Task<QStringList> lookupIpv4Addresses(QString host) {
    Completer<QStringList> done;
    std::thread([done, name = host.toStdString()]() mutable {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Without a socket type the resolver would list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
        if (status != 0) {
            // Resolver status codes are not errno values, so the error carries their text and no
            // code.
            done.fail(SocketException(QStringLiteral("address lookup failed: ") + QString::fromUtf8(gai_strerror(status)),
                                      std::nullopt));
            return;
        }
        QStringList addresses;
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            char buffer[INET_ADDRSTRLEN] = {};
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            if (inet_ntop(AF_INET, &ipv4->sin_addr, buffer, sizeof buffer) != nullptr) {
                addresses << QString::fromLatin1(buffer);
            }
        }
        freeaddrinfo(found);
        done.complete(addresses);
    }).detach();
    co_return co_await done.future();
}

}  // namespace quil
