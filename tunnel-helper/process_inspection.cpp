#include "tunnel-helper/process_inspection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel-helper/trusted_file.h"
#include "tunnel-helper/unique_fd.h"

namespace quil::helper {
namespace {

std::string procPath(pid_t pid, std::string_view entry) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

// Reads a /proc file in pieces and hands each NUL- or line-separated record to `record`; stops
// early when `record` returns false. False when the file cannot be read or exceeds `limit`.
bool forEachRecord(const std::string& path, char separator, std::uint64_t limit,
                   const std::function<bool(std::string_view)>& record) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    std::string pending;
    std::uint64_t total = 0;
    char buffer[16384];
    for (;;) {
        const auto count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return pending.empty() || record(pending);
        }
        total += static_cast<std::uint64_t>(count);
        if (total > limit) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t start = 0;
        for (auto end = pending.find(separator); end != std::string::npos;
             end = pending.find(separator, start)) {
            if (!record(std::string_view(pending).substr(start, end - start))) {
                return true;
            }
            start = end + 1;
        }
        pending.erase(0, start);
    }
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base = 10) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode   path".
struct Mapping {
    std::string_view range;
    bool executable = false;
    FileIdentity file;
    std::string_view path;
};

std::optional<Mapping> parseMapping(std::string_view line) {
    Mapping mapping;
    std::string_view fields[5];
    for (auto& field : fields) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        line.remove_prefix(start);
        const auto end = line.find(' ');
        field = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    mapping.range = fields[0];
    mapping.executable = fields[1].find('x') != std::string_view::npos;
    const auto colon = fields[3].find(':');
    const auto major = parseNumber<unsigned>(fields[3].substr(0, colon), 16);
    const auto minor = colon == std::string_view::npos
                           ? std::nullopt
                           : parseNumber<unsigned>(fields[3].substr(colon + 1), 16);
    const auto inode = parseNumber<ino_t>(fields[4]);
    if (!major || !minor || !inode) {
        return std::nullopt;
    }
    mapping.file = {makedev(*major, *minor), *inode};
    const auto path = line.find_first_not_of(' ');
    mapping.path = path == std::string_view::npos ? std::string_view() : line.substr(path);
    return mapping;
}

// The status of the file behind a mapping. As root, the kernel's own link to the mapped file;
// elsewhere the path, accepted only while it still names the mapped file.
std::optional<struct stat> mappedFile(pid_t pid, const Mapping& mapping) {
    struct stat status {};
    // The link is named after the range without the zeros that pad it in the table.
    std::string name;
    for (auto part : {mapping.range.substr(0, mapping.range.find('-')),
                      mapping.range.substr(mapping.range.find('-') + 1)}) {
        const auto digits = part.find_first_not_of('0');
        name.append(name.empty() ? "" : "-");
        name.append(digits == std::string_view::npos ? std::string_view("0") : part.substr(digits));
    }
    const auto link = procPath(pid, "map_files/") + name;
    if (::stat(link.c_str(), &status) == 0) {
        return status;
    }
    const std::string path(mapping.path);
    if (::stat(path.c_str(), &status) == 0 &&
        FileIdentity{status.st_dev, status.st_ino} == mapping.file) {
        return status;
    }
    return std::nullopt;
}

// Pages the kernel itself maps as code into every process; they come from no file.
bool isKernelCode(std::string_view path) {
    return path == "[vdso]" || path == "[vsyscall]" || path == "[uprobes]";
}

// Whether a page of a file mapping ("start-end" in the mapping table) no longer comes from its
// file: written (by the process itself, a tracer or /proc/<pid>/mem), it became a private copy,
// present without being a file page, or such a copy swapped out. None when it cannot be read.
// The page table holds this for the mapped code alone; the page counts of smaps would walk
// every mapping of the process, several times the cost for the app.
std::optional<bool> writtenOver(int pagemap, std::string_view range) {
    constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;
    constexpr std::uint64_t kSwapped = std::uint64_t{1} << 62;
    constexpr std::uint64_t kFilePage = std::uint64_t{1} << 61;
    const auto dash = range.find('-');
    const auto start = parseNumber<std::uint64_t>(range.substr(0, dash), 16);
    const auto end = dash == std::string_view::npos
                         ? std::nullopt
                         : parseNumber<std::uint64_t>(range.substr(dash + 1), 16);
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (!start || !end || *end < *start) {
        return std::nullopt;
    }
    std::uint64_t entries[512];
    for (auto address = *start; address < *end;) {
        const auto wanted = std::min<std::uint64_t>((*end - address) / page, std::size(entries));
        const auto count = ::pread(pagemap, entries, wanted * sizeof entries[0],
                                   static_cast<off_t>(address / page * sizeof entries[0]));
        if (count <= 0 || count % sizeof entries[0] != 0) {
            return std::nullopt;
        }
        const auto read = static_cast<std::uint64_t>(count) / sizeof entries[0];
        for (std::uint64_t i = 0; i < read; ++i) {
            if ((entries[i] & kSwapped) != 0 ||
                ((entries[i] & kPresent) != 0 && (entries[i] & kFilePage) == 0)) {
                return true;
            }
        }
        address += read * page;
    }
    return false;
}

// Threads that end while they are read leave the listing to be read again, this many times at
// most; a program whose threads keep ending under the check is refused. The app's threads live
// for its whole run or for many seconds at least, and reading all of them takes well under a
// millisecond.
constexpr int kThreadListings = 3;

struct CloseFolder {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// The threads of a process, as /proc/<pid>/task lists them; none when that cannot be read.
std::optional<std::vector<pid_t>> threadsOf(pid_t pid) {
    std::unique_ptr<DIR, CloseFolder> folder(::opendir(procPath(pid, "task").c_str()));
    if (!folder) {
        return std::nullopt;
    }
    std::vector<pid_t> threads;
    for (;;) {
        errno = 0;
        const auto* entry = ::readdir(folder.get());
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const auto thread = parseNumber<pid_t>(name);
        if (!thread) {
            return std::nullopt;
        }
        threads.push_back(*thread);
    }
    if (errno != 0 || threads.empty()) {
        return std::nullopt;
    }
    return threads;
}

enum class Unread { ended, unreadable };

// The TracerPid field of one thread's status ("0": none).
std::expected<std::string, Unread> tracerOf(pid_t pid, pid_t thread) {
    std::optional<std::string> tracer;
    constexpr std::string_view kField = "TracerPid:";
    errno = 0;
    const bool read = forEachRecord(
        procPath(pid, "task/" + std::to_string(thread) + "/status"), '\n', 64 * 1024,
        [&](std::string_view line) {
            if (!line.starts_with(kField)) {
                return true;
            }
            line.remove_prefix(kField.size());
            const auto value = line.find_first_not_of(" \t");
            if (value != std::string_view::npos) {
                tracer = std::string(line.substr(value));
            }
            return false;
        });
    // A thread already gone has no entry (ENOENT); one that went while its file was open
    // answers the read with ESRCH.
    if (!read && (errno == ENOENT || errno == ESRCH)) {
        return std::unexpected(Unread::ended);
    }
    if (!read || !tracer) {
        return std::unexpected(Unread::unreadable);
    }
    return *tracer;
}

}  // namespace

std::optional<std::string> ProcessInspection::traced(pid_t pid) {
    // A tracer may hold any thread and have it call the program's own functions, so every
    // thread's status is read. A thread that ends meanwhile runs nothing any more; but a traced
    // thread may have started another, traced from its start, and ended before it was read, so
    // the threads are listed again until one listing has been read whole.
    for (int listing = 0; listing < kThreadListings; ++listing) {
        const auto threads = threadsOf(pid);
        if (!threads) {
            return "its threads cannot be listed";
        }
        bool someEnded = false;
        for (const auto thread : *threads) {
            const auto tracer = tracerOf(pid, thread);
            if (!tracer && tracer.error() == Unread::ended) {
                someEnded = true;
            } else if (!tracer) {
                return "its tracer cannot be read";
            } else if (*tracer != "0") {
                return "traced by process " + *tracer +
                       (thread == pid ? std::string() : " in its thread " + std::to_string(thread));
            }
        }
        if (!someEnded) {
            return std::nullopt;
        }
    }
    return std::string("its threads kept ending while they were read");
}

bool ProcessInspection::isLoaderVariable(std::string_view name) {
    // Every variable of the dynamic loader begins with LD_ (LD_PRELOAD, LD_LIBRARY_PATH,
    // LD_AUDIT, ...); GCONV_PATH makes the C library load conversion modules from a folder.
    return name.starts_with("LD_") || name == "GCONV_PATH";
}

std::optional<std::string> ProcessInspection::loaderEnvironment(pid_t pid) {
    std::optional<std::string> found;
    const bool read = forEachRecord(procPath(pid, "environ"), '\0', kMaxEnvironmentBytes,
                                    [&](std::string_view entry) {
                                        const auto name = entry.substr(0, entry.find('='));
                                        if (isLoaderVariable(name)) {
                                            found = std::string(name);
                                            return false;
                                        }
                                        return true;
                                    });
    if (!read) {
        return "its environment cannot be read";
    }
    if (found) {
        return "started with " + *found;
    }
    return std::nullopt;
}

std::optional<std::string> ProcessInspection::attachable(pid_t pid) {
    // The kernel gives the entries in a process's /proc folder (not the folder itself) to root
    // exactly while it is not dumpable; the client itself never runs as root.
    struct stat status {};
    if (::stat(procPath(pid, "mem").c_str(), &status) != 0) {
        return "its owner cannot be read";
    }
    if (status.st_uid != 0) {
        return std::string("it is dumpable: other processes of its user may attach to it");
    }
    return std::nullopt;
}

std::optional<std::string> ProcessInspection::executableMappings(pid_t pid,
                                                                 const FileTrust& trust) {
    UniqueFd pagemap(::open(procPath(pid, "pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    if (!pagemap.valid()) {
        return "its mappings cannot be read";
    }
    std::optional<std::string> refusal;
    std::set<std::pair<dev_t, ino_t>> checked;
    const bool read = forEachRecord(
        procPath(pid, "maps"), '\n', kMaxMapsBytes, [&](std::string_view line) {
            const auto mapping = parseMapping(line);
            if (!mapping) {
                refusal = "its mappings cannot be read";
                return false;
            }
            if (!mapping->executable) {
                return true;
            }
            if (mapping->file.inode == 0) {
                if (!isKernelCode(mapping->path)) {
                    refusal = "runs code from anonymous memory at " + std::string(mapping->range);
                    return false;
                }
                return true;
            }
            const auto written = writtenOver(pagemap.get(), mapping->range);
            if (!written || *written) {
                refusal = "runs code of " + std::string(mapping->path) +
                          (written ? " written over since it was loaded" : ", cannot be checked");
                return false;
            }
            if (!checked.emplace(mapping->file.device, mapping->file.inode).second) {
                return true;
            }
            const auto status = mappedFile(pid, *mapping);
            auto problem = status ? trust.refusal(*status, std::string(mapping->path))
                                  : std::optional<std::string>("cannot be checked");
            if (problem) {
                refusal = "runs code of " + std::string(mapping->path) + ", " + *problem;
                return false;
            }
            return true;
        });
    if (!read) {
        return "its mappings cannot be read";
    }
    return refusal;
}

std::optional<std::uint64_t> ProcessInspection::startTime(pid_t pid) {
    std::optional<std::uint64_t> start;
    forEachRecord(procPath(pid, "stat"), '\n', 64 * 1024, [&](std::string_view line) {
        // "pid (command) state ppid ...": the command may hold spaces and parentheses; the
        // start time is the 22nd field, the 20th after the command.
        const auto close = line.rfind(')');
        if (close == std::string_view::npos) {
            return false;
        }
        std::istringstream fields{std::string(line.substr(close + 1))};
        std::string field;
        for (int index = 3; index <= 22 && fields >> field; ++index) {
            if (index == 22) {
                start = parseNumber<std::uint64_t>(field);
            }
        }
        return false;
    });
    return start;
}

std::optional<FileIdentity> ProcessInspection::executable(pid_t pid) {
    struct stat status {};
    if (::stat(procPath(pid, "exe").c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

}  // namespace quil::helper
