#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quil::helper {

struct FileTrust;

// Which file a process runs: the same device and inode means the same file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What the helper reads about a client process in /proc, to tell whether the code it runs may
// have been changed since it was loaded: a tracer, loader variables in its starting
// environment, other processes of its user that may attach to it, or executable memory that is
// not a file only root could have written, exactly as it was loaded. Each answer is a refusal
// reason or none; what cannot be read is refused too.
class ProcessInspection {
public:
    // The environment block is read in pieces up to this size; a larger one is refused.
    static constexpr std::uint64_t kMaxEnvironmentBytes = 1024 * 1024;
    // So is a mapping table beyond this size (a process may not map files without bound).
    static constexpr std::uint64_t kMaxMapsBytes = 16 * 1024 * 1024;

    // Any of its threads: a tracer that holds one can have it run the program's own functions.
    static std::optional<std::string> traced(pid_t pid);
    static std::optional<std::string> loaderEnvironment(pid_t pid);
    // A process that stays dumpable lets any process of its user attach to it and change its
    // code; the app makes itself non-dumpable before anything else.
    static std::optional<std::string> attachable(pid_t pid);
    // Code must come from files only root could have written, with no page written over since
    // it was loaded; anonymous code (a payload put there by a tracer, say) has no file at all.
    static std::optional<std::string> executableMappings(pid_t pid, const FileTrust& trust);

    // Whether `name` (of a "NAME=value" entry) changes which code the dynamic loader loads.
    static bool isLoaderVariable(std::string_view name);

    // The process's start time in clock ticks since boot; unchanged by exec, so together with
    // a pidfd it tells the same process from a later one with the same id.
    static std::optional<std::uint64_t> startTime(pid_t pid);
    // The file the process runs now (what /proc/<pid>/exe leads to).
    static std::optional<FileIdentity> executable(pid_t pid);
};

}  // namespace quil::helper
