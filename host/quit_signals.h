#pragma once

#include <signal.h>

#include <QSocketNotifier>

#include <array>
#include <functional>
#include <memory>

namespace quil::host {

// Turns SIGTERM, SIGINT and SIGHUP into a call on the event loop, so that a signal ends the app
// the way a normal quit does (the core service and the database closed, the logs flushed) rather
// than killing it with the end of its log unwritten. The signal handler only writes the signal's
// number into a pipe; a socket notifier reads it on the event loop. Each handler gives way to the
// default action once it has run, so a second signal still ends a quit that hangs. One object per
// process, made and destroyed on the event loop's thread; it puts the previous actions back when
// it goes.
class QuitSignals {
public:
    static constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

    // `onSignal` runs on the event loop with the signal's number.
    explicit QuitSignals(std::function<void(int)> onSignal);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // "SIGTERM", "SIGINT" or "SIGHUP", for log lines.
    static const char* name(int signal);

private:
    void readPending();

    std::function<void(int)> m_onSignal;
    int m_readEnd = -1;
    int m_writeEnd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::array<struct sigaction, kSignals.size()> m_previous{};
};

}  // namespace quil::host
