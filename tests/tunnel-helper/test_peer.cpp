// A client of the helper's socket for tests: connects, then relays its standard input to the
// socket and the socket to its standard output until either side ends. Tests run signed and
// unsigned copies of it, as root or not, to be the peer the helper checks.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

bool writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const auto count = ::write(fd, data, static_cast<size_t>(size));
        if (count <= 0) {
            return false;
        }
        data += count;
        size -= count;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 64;
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 1;
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {socket, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            return 1;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const auto count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count <= 0) {
                return 0;
            }
            if (!writeAll(i == 0 ? socket : 1, buffer, count)) {
                return 0;
            }
        }
    }
}
