#include "host/quit_signals.h"

#include "app/core/error/app_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quil::host {

namespace {

// The pipe the handler writes to; -1 while no QuitSignals lives.
std::atomic<int> g_writeEnd{-1};

// Only async-signal-safe calls: the number goes into the pipe and nothing else happens here.
// A full pipe already holds a wake-up, so a byte that does not fit is not missed.
void writeSignalNumber(int signal) {
    const int savedErrno = errno;
    const int fd = g_writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        (void)::write(fd, &number, 1);
    }
    errno = savedErrno;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw SocketException(QStringLiteral("Cannot open the signal pipe"), errno);
    }
    m_readEnd = ends[0];
    m_writeEnd = ends[1];
    g_writeEnd.store(m_writeEnd);
    m_notifier = std::make_unique<QSocketNotifier>(m_readEnd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this]() { readPending(); });

    struct sigaction action {};
    action.sa_handler = &writeSignalNumber;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the next signal of the same kind gets the default action, ending the app even
    // when its quit hangs.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], &action, &m_previous[i]);
    }
}

QuitSignals::~QuitSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], &m_previous[i], nullptr);
    }
    g_writeEnd.store(-1);
    m_notifier.reset();
    ::close(m_readEnd);
    ::close(m_writeEnd);
}

const char* QuitSignals::name(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "another signal";
    }
}

void QuitSignals::readPending() {
    unsigned char numbers[16];
    const ssize_t got = ::read(m_readEnd, numbers, sizeof numbers);
    for (ssize_t i = 0; i < got; ++i) {
        m_onSignal(numbers[i]);
    }
}

}  // namespace quil::host
