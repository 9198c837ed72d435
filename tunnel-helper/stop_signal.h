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
    // Blocks until `fd` is readable (true) or the signal is raised or waiting fails (false).
    bool waitReadable(int fd) const;

private:
    UniqueFd m_event;
};

}  // namespace quil::helper
