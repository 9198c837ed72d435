#pragma once

#include <sys/types.h>

namespace quil::test {

// Changes the code of a process through ptrace, as a debugger or an injector does, so that tests
// can hand the helper a signed program that no longer runs only what was loaded from its files.
// The caller must be allowed to trace the process (root, or its tracer from the start). Free of
// Qt and of the test framework, so the helper's tests and the sandbox suites share it.
class CodeInjection {
public:
    enum class Kind {
        // New code in anonymous memory: a payload copied out of a library that was then unloaded.
        anonymousCode,
        // A hook written over the program's own code: that page is no longer the file's.
        writtenText,
    };

    // Whether `anonymousCode` can be made here: it has the process run a system call of ours,
    // which takes the registers of this processor (x86-64). `writtenText` works everywhere.
    static bool canMakeAnonymousCode();

    // `tracee` is a child of this process that asked to be traced (PTRACE_TRACEME) and is stopped
    // at its exec. Lets it run until it makes itself non-dumpable, as the app does first, puts the
    // code in just before that and lets it go on untraced. Whether all of that went through; the
    // process is killed when it did not.
    static bool afterStart(pid_t tracee, Kind kind);
    // Attaches to a running process, writes over its own code and lets it go on untraced.
    static bool writeIntoRunning(pid_t pid);
    // `tracee` as for `afterStart`. Follows it into the first thread it starts, lets its first
    // thread go on untraced and keeps tracing the new one, running: a tracer that holds any
    // thread can make it call the program's own functions without writing any code. The new
    // thread's id, or -1 when that did not go through (the process is killed then). The caller
    // reaps that thread (waitpid with __WALL) once the process has ended, or the process's own
    // end is never reported.
    static pid_t keepOnlyItsNextThreadTraced(pid_t tracee);
};

}  // namespace quil::test
