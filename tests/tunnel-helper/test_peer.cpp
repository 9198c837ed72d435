// A client of the helper's socket for tests. Tests run signed and unsigned copies of it, as root
// or not, to be the peer the helper checks. Like the app, it makes itself non-dumpable first.
//   test-peer --thread ...             starts a second thread that waits until the process ends,
//                                      then goes on as the rest of the arguments say
//   test-peer [--map FILE] [--dumpable] SOCKET
//                                      connects (after mapping FILE as code, or making itself
//                                      dumpable again), then relays its standard input to the
//                                      socket and the socket to its standard output until
//                                      either side ends
//   test-peer --send-first FRAME SOCKET  connects, writes FRAME to the socket at once, then says
//                                      {"sent":true} on its standard output and relays as above
//   test-peer --idle                   waits until it is killed
//   test-peer --hand-off PROGRAM SOCKET  connects, leaves the relaying to a child of its own and
//                                      becomes PROGRAM --idle, still holding the connection
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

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

int connectTo(const char* path) {
    // Deliberately inheritable: the hand-off passes it across an exec.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    return socket;
}

int relay(int socket) {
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

[[noreturn]] void waitUntilKilled() {
    for (;;) {
        ::pause();
    }
}

void* idle(void*) {
    waitUntilKilled();
}

// Code from a file, as a library loaded by the process would be.
bool mapAsCode(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        return false;
    }
    void* code = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ | PROT_EXEC,
                        MAP_PRIVATE, fd, 0);
    return code != MAP_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    // As the app does before anything else: no process of its user may attach to it from here on.
    ::prctl(PR_SET_DUMPABLE, 0);
    // The app runs many threads; a tracer may hold any of them.
    if (argc >= 2 && std::string_view(argv[1]) == "--thread") {
        // Nothing of it on the heap: a leak check at exit may not be able to stop a thread that
        // a tracer holds, and would not see what only its stack points to.
        pthread_t thread{};
        if (::pthread_create(&thread, nullptr, &idle, nullptr) != 0) {
            return 1;
        }
        argv += 1;
        argc -= 1;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--idle") {
        waitUntilKilled();
    }
    if (argc == 4 && std::string_view(argv[1]) == "--hand-off") {
        const int socket = connectTo(argv[3]);
        if (socket < 0) {
            return 1;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            return relay(socket);
        }
        // Only the child keeps the test's pipes, so they end when it does.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        char idle[] = "--idle";
        char* arguments[] = {argv[2], idle, nullptr};
        ::execv(argv[2], arguments);
        return 1;
    }
    if (argc == 4 && std::string_view(argv[1]) == "--map") {
        if (!mapAsCode(argv[2])) {
            return 1;
        }
        argv += 2;
        argc -= 2;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--dumpable") {
        ::prctl(PR_SET_DUMPABLE, 1);
        argv += 1;
        argc -= 1;
    }
    if (argc == 4 && std::string_view(argv[1]) == "--send-first") {
        const int socket = connectTo(argv[3]);
        const std::string_view frame = argv[2];
        constexpr std::string_view kSent = "{\"sent\":true}\n";
        if (socket < 0 || !writeAll(socket, frame.data(), static_cast<ssize_t>(frame.size())) ||
            !writeAll(1, kSent.data(), static_cast<ssize_t>(kSent.size()))) {
            return 1;
        }
        return relay(socket);
    }
    if (argc != 2) {
        return 64;
    }
    const int socket = connectTo(argv[1]);
    return socket < 0 ? 1 : relay(socket);
}
