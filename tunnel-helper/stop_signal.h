#pragma once

#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

// Lets a thread that blocks on one descriptor be told to stop: it waits on its descriptor and
// on this signal together. Raised once, it stays raised.
class StopSignal {
public:
    StopSignal();

    void raise();
    bool valid() const { return m_event.valid(); }
    enum class Wait { readable, timedOut, stopped };

    // Blocks until `fd` is readable (true) or the signal is raised or waiting fails (false).
    bool waitReadable(int fd) const { return wait(fd, -1) == Wait::readable; }
    // The same, giving up after `timeoutMs` (negative: never); a failed wait counts as stopped.
    Wait wait(int fd, int timeoutMs) const;

private:
    UniqueFd m_event;
};

}  // namespace quil::helper
