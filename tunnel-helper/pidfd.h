#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quil::helper {

// The pidfd calls, made directly: the C library's header for them lacks C linkage for C++.
class Pidfd {
public:
    // A close-on-exec descriptor of the process, or -1.
    static int open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
    static bool sendSignal(int pidfd, int signal) {
        return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
    }
};

}  // namespace quil::helper
