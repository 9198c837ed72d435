#include "tests/support/code_injection.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quil::test {
namespace {

// Resumes the tracee with `request` and waits for its next stop; false once it has ended.
bool resumeUntilStop(pid_t tracee, __ptrace_request request, int signal, int& status) {
    if (::ptrace(request, tracee, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) !=
        0) {
        return false;
    }
    return ::waitpid(tracee, &status, __WALL) == tracee && WIFSTOPPED(status);
}

bool isSyscallStop(int status) {
    return WSTOPSIG(status) == (SIGTRAP | 0x80);
}

// Runs the tracee from one system call stop to the next until it enters
// `prctl(PR_SET_DUMPABLE, 0)`; it is stopped there, still dumpable. Past that call only a tracer
// with root's rights may read or write its memory. Signals it gets meanwhile are passed on.
bool runUntilItTurnsNonDumpable(pid_t tracee) {
    if (::ptrace(PTRACE_SETOPTIONS, tracee, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
        return false;
    }
    int signal = 0;
    int status = 0;
    while (resumeUntilStop(tracee, PTRACE_SYSCALL, signal, status)) {
        signal = 0;
        if (!isSyscallStop(status)) {
            signal = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, tracee, sizeof info, &info) <= 0) {
            return false;
        }
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_prctl &&
            info.entry.args[0] == PR_SET_DUMPABLE && info.entry.args[1] == 0) {
            return true;
        }
    }
    return false;
}

std::optional<long> peek(pid_t pid, std::uintptr_t address) {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(address), nullptr);
    if (errno != 0) {
        return std::nullopt;
    }
    return word;
}

bool poke(pid_t pid, std::uintptr_t address, long word) {
    return ::ptrace(PTRACE_POKETEXT, pid, reinterpret_cast<void*>(address),
                    reinterpret_cast<void*>(word)) == 0;
}

// Where the program's own executable code is mapped: the first executable mapping of the file
// that /proc/<pid>/exe names.
std::optional<std::uintptr_t> ownCode(pid_t pid) {
    const auto proc = "/proc/" + std::to_string(pid);
    char target[PATH_MAX];
    const auto length = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    const std::string executable(target, static_cast<std::size_t>(length));
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        std::string offset;
        std::string device;
        std::string inode;
        std::string path;
        fields >> range >> permissions >> offset >> device >> inode >> path;
        if (permissions.find('x') != std::string::npos && path == executable) {
            return std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        }
    }
    return std::nullopt;
}

// A hook puts its own bytes there; the same bytes keep the program running while its page
// becomes a private copy all the same.
bool writeOverOwnCode(pid_t pid) {
    const auto code = ownCode(pid);
    const auto word = code ? peek(pid, *code) : std::nullopt;
    return word && poke(pid, *code, *word);
}

#if defined(__x86_64__)
constexpr bool kAnonymousCode = true;

// The tracee stands at the entry of a system call: that call becomes an mmap of a page of
// anonymous code, the payload is written into the page, and the tracee is sent back to its
// "syscall" instruction with its registers as they were, to make the call it meant to.
bool mapAnonymousCode(pid_t tracee) {
    user_regs_struct saved{};
    if (::ptrace(PTRACE_GETREGS, tracee, nullptr, &saved) != 0) {
        return false;
    }
    const auto instruction = peek(tracee, saved.rip - 2);
    if (!instruction || (*instruction & 0xffff) != 0x050f) {
        return false;
    }
    user_regs_struct call = saved;
    call.orig_rax = SYS_mmap;
    call.rdi = 0;
    call.rsi = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    call.rdx = PROT_READ | PROT_EXEC;
    call.r10 = MAP_PRIVATE | MAP_ANONYMOUS;
    call.r8 = static_cast<unsigned long long>(-1);
    call.r9 = 0;
    int status = 0;
    user_regs_struct result{};
    if (::ptrace(PTRACE_SETREGS, tracee, nullptr, &call) != 0 ||
        !resumeUntilStop(tracee, PTRACE_SYSCALL, 0, status) || !isSyscallStop(status) ||
        ::ptrace(PTRACE_GETREGS, tracee, nullptr, &result) != 0 ||
        result.rax > static_cast<unsigned long long>(-4096)) {
        return false;
    }
    // "mov eax, 0xfa1ed; ret", padded with breakpoints.
    constexpr long kPayload = static_cast<long>(0xccccc3000fa1edb8ULL);
    user_regs_struct again = saved;
    again.rip = saved.rip - 2;
    again.rax = saved.orig_rax;
    return poke(tracee, result.rax, kPayload) &&
           ::ptrace(PTRACE_SETREGS, tracee, nullptr, &again) == 0;
}
#else
constexpr bool kAnonymousCode = false;

bool mapAnonymousCode(pid_t) {
    return false;
}
#endif

}  // namespace

bool CodeInjection::canMakeAnonymousCode() {
    return kAnonymousCode;
}

bool CodeInjection::afterStart(pid_t tracee, Kind kind) {
    const bool injected =
        runUntilItTurnsNonDumpable(tracee) &&
        (kind == Kind::anonymousCode ? mapAnonymousCode(tracee) : writeOverOwnCode(tracee)) &&
        ::ptrace(PTRACE_DETACH, tracee, nullptr, nullptr) == 0;
    if (!injected) {
        ::kill(tracee, SIGKILL);
    }
    return injected;
}

pid_t CodeInjection::keepOnlyItsNextThreadTraced(pid_t tracee) {
    pid_t thread = -1;
    if (::ptrace(PTRACE_SETOPTIONS, tracee, nullptr, PTRACE_O_TRACECLONE) == 0) {
        int signal = 0;
        int status = 0;
        while (thread < 0 && resumeUntilStop(tracee, PTRACE_CONT, signal, status)) {
            signal = 0;
            unsigned long created = 0;
            if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_CLONE << 8))) {
                if (::ptrace(PTRACE_GETEVENTMSG, tracee, nullptr, &created) != 0) {
                    break;
                }
                thread = static_cast<pid_t>(created);
            } else {
                signal = WSTOPSIG(status);
            }
        }
    }
    // The new thread is traced from its start and begins in a stop of its own, which it is let
    // out of without the signal.
    int status = 0;
    const bool kept = thread > 0 && ::ptrace(PTRACE_DETACH, tracee, nullptr, nullptr) == 0 &&
                      ::waitpid(thread, &status, __WALL) == thread && WIFSTOPPED(status) &&
                      ::ptrace(PTRACE_CONT, thread, nullptr, nullptr) == 0;
    if (!kept) {
        ::kill(tracee, SIGKILL);
        if (thread > 0) {
            ::waitpid(thread, nullptr, __WALL);
        }
        return -1;
    }
    return thread;
}

bool CodeInjection::writeIntoRunning(pid_t pid) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
        return false;
    }
    int status = 0;
    const bool written = ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 &&
                         ::waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status) &&
                         writeOverOwnCode(pid);
    // A stop by PTRACE_INTERRUPT is undone by the detach: a call it broke into starts again.
    return ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0 && written;
}

}  // namespace quil::test
