#include "tunnel-helper/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quil::helper {

StopSignal::StopSignal() : m_event(::eventfd(0, EFD_CLOEXEC)) {}

void StopSignal::raise() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_event.get(), &one, sizeof one);
}

bool StopSignal::waitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_event.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) >= 0) {
            return fds[1].revents == 0 && fds[0].revents != 0;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace quil::helper
