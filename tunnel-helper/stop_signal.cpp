/*
 * Waits on a caller's descriptor and an eventfd in one poll, so raising the event from another
 * thread ends the wait.
 */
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

StopSignal::Wait StopSignal::wait(int fd, int timeoutMs) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_event.get(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready == 0) {
            return Wait::timedOut;
        }
        if (ready > 0) {
            // A raised signal wins when both are ready; an error or hang-up on `fd` alone counts
            // as readable, leaving the caller's read to find it.
            return fds[1].revents == 0 && fds[0].revents != 0 ? Wait::readable : Wait::stopped;
        }
        if (errno != EINTR) {
            return Wait::stopped;
        }
    }
}

}  // namespace quil::helper
