#include "host/update_install/update_installer.h"

#include "host/update_install/app_archive_reader.h"
#include "host/update_install/root_folder.h"
#include "tunnel-helper/unique_fd.h"

#include <archive_entry.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace quil::host {
namespace {

using helper::UniqueFd;

const std::string kChanged =
    "архив обновления изменился после проверки в приложении; ничего не установлено";
const std::string kUnpackFailed = "не удалось распаковать обновление";

std::unexpected<InstallFailure> failure(std::string message) {
    return std::unexpected(InstallFailure{ExitStatus::failed, std::move(message)});
}

std::unexpected<InstallFailure> interrupted() {
    return std::unexpected(
        InstallFailure{ExitStatus::interrupted, "прервано; ничего не установлено"});
}

std::string withReason(const std::string& message) {
    return message + ": " + std::strerror(errno);
}

// A member's name as it may be shown in a terminal: its control characters made harmless.
std::string shown(const char* path) {
    std::string text = path != nullptr ? path : "";
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return text;
}

std::unexpected<InstallFailure> refusedMember(const std::string& name) {
    return failure("в архиве обновления недопустимый элемент «" + name +
                   "»; ничего не установлено");
}

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    std::string hex;
    for (std::size_t index = 0; index < size; ++index) {
        hex.push_back("0123456789abcdef"[bytes[index] >> 4]);
        hex.push_back("0123456789abcdef"[bytes[index] & 0x0f]);
    }
    return hex;
}

bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Staging folders are named this prefix and 16 lower-case hex digits, and only such folders are
// ever swept as leftovers.
constexpr std::string_view kStagingPrefix = ".install-update.";
constexpr std::size_t kStagingRandomBytes = 8;

bool isStagingName(std::string_view name) {
    return name.size() == kStagingPrefix.size() + 2 * kStagingRandomBytes &&
           name.starts_with(kStagingPrefix) &&
           name.find_first_not_of("0123456789abcdef", kStagingPrefix.size()) ==
               std::string_view::npos;
}

// Whether `name` in the folder `parent` is still the folder open at `fd`: a sweep may have
// removed it between its making (or opening) and its lock.
bool stillNamed(int parent, const std::string& name, int fd) {
    struct stat named {};
    struct stat held {};
    return ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// The names in the folder open at `fd`, but "." and "..".
std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> names;
    UniqueFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* folder = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
    if (folder == nullptr) {
        return names;
    }
    listing.release();
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(folder);
    return names;
}

// Removes the staging folders that runs killed mid-way (no handler of theirs ran) left directly
// in the installation: real folders of root's under a staging name whose lock no live run
// holds. Staging folders hold files alone, so anything else in one keeps it. It works through
// descriptors and never follows a link; what it cannot remove stays.
void sweepLeftovers(int installation) {
    for (const auto& name : namesIn(installation)) {
        if (!isStagingName(name)) {
            continue;
        }
        UniqueFd folder(
            ::openat(installation, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!folder.valid() || ::fstat(folder.get(), &status) != 0 || status.st_uid != 0 ||
            ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 ||
            !stillNamed(installation, name, folder.get())) {
            continue;
        }
        for (const auto& file : namesIn(folder.get())) {
            ::unlinkat(folder.get(), file.c_str(), 0);
        }
        ::unlinkat(installation, name.c_str(), AT_REMOVEDIR);
    }
}

// A folder of root's alone inside the installation, under a name nobody can guess, holding the
// copy of the archive and the files unpacked from it until they move into place. Everything it
// still holds goes with it. It is locked for its whole life, so that another run's sweep of
// leftovers passes it by.
class StagingFolder {
public:
    explicit StagingFolder(const RootFolder& installation) : m_parent(installation.fd()) {
        for (int attempt = 0; attempt < 8 && !m_fd.valid(); ++attempt) {
            std::array<unsigned char, kStagingRandomBytes> random{};
            if (::getrandom(random.data(), random.size(), 0) !=
                static_cast<ssize_t>(random.size())) {
                return;
            }
            const std::string name =
                std::string(kStagingPrefix) + hexOf(random.data(), random.size());
            if (::mkdirat(m_parent, name.c_str(), 0700) != 0) {
                continue;
            }
            UniqueFd made(
                ::openat(m_parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A sweep that locked it first removes it: another name then.
            if (made.valid() && ::flock(made.get(), LOCK_EX | LOCK_NB) == 0 &&
                stillNamed(m_parent, name, made.get())) {
                m_name = name;
                m_fd = std::move(made);
            }
        }
    }
    ~StagingFolder() {
        for (const auto& file : m_files) {
            ::unlinkat(m_fd.get(), file.c_str(), 0);
        }
        if (!m_name.empty()) {
            ::unlinkat(m_parent, m_name.c_str(), AT_REMOVEDIR);
        }
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    bool made() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }

    // A new file of root's alone, readable and writable.
    std::expected<UniqueFd, InstallFailure> create(const std::string& name) {
        UniqueFd file(::openat(m_fd.get(), name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            return failure(withReason(kUnpackFailed));
        }
        m_files.push_back(name);
        return file;
    }

private:
    int m_parent;
    std::string m_name;
    UniqueFd m_fd;
    std::vector<std::string> m_files;
};

struct Member {
    std::vector<std::string> steps;
    bool folder = false;
    mode_t mode = 0;
    std::string staged;  // a file's name in the staging folder

    // How many of the steps are folders: all of a folder's, all but the last of a file's.
    std::size_t folderSteps() const { return folder ? steps.size() : steps.size() - 1; }

    std::string path() const {
        std::string joined;
        for (const auto& step : steps) {
            joined += (joined.empty() ? "" : "/") + step;
        }
        return joined;
    }
};

std::string sha256Hex(EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &size) != 1) {
        return {};
    }
    return hexOf(digest.data(), size);
}

// The user's archive, reached without opening it (an O_PATH descriptor opens nothing: no
// device's open runs, no FIFO is waited on) and opened for reading only once it proved a regular
// file. Only the last name must be no link: O_NOFOLLOW guards no other, so a folder link of the
// user's may lead anywhere, /dev included. The open goes through the reached file's own
// descriptor, so it is that same file whatever the user's links name by then.
std::expected<UniqueFd, InstallFailure> openArchive(const std::filesystem::path& archive) {
    const std::string unreadable = "не удалось прочитать архив обновления";
    UniqueFd reached(::open(archive.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!reached.valid()) {
        return failure(withReason(unreadable));
    }
    struct stat status {};
    if (::fstat(reached.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return failure(
            "архив обновления должен быть обычным файлом, не ссылкой; ничего не установлено");
    }
    const std::string itself = "/proc/self/fd/" + std::to_string(reached.get());
    UniqueFd source(::open(itself.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source.valid()) {
        return failure(withReason(unreadable));
    }
    struct stat opened {};
    if (::fstat(source.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
        opened.st_ino != status.st_ino) {
        return failure(unreadable);
    }
    return source;
}

// At most `request.length` bytes of the archive copied into the staging folder, hashed as they
// are copied; refused unless there were that many and they have the checked digest.
std::expected<UniqueFd, InstallFailure> checkedCopy(const UpdateInstaller::Request& request,
                                                    StagingFolder& staging,
                                                    const std::atomic<bool>& stop) {
    auto source = openArchive(request.archive);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    auto copy = staging.create("update.tar.gz");
    if (!copy) {
        return copy;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return failure("не удалось скопировать архив обновления");
    }
    std::array<char, 64 * 1024> buffer{};
    for (std::uint64_t left = request.length; left > 0;) {
        if (stop) {
            return interrupted();
        }
        const ssize_t count =
            ::read(source->get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return failure(withReason("не удалось прочитать архив обновления"));
        }
        if (count == 0) {
            return failure(kChanged);
        }
        const auto size = static_cast<std::size_t>(count);
        if (!writeAll(copy->get(), buffer.data(), size)) {
            return failure(withReason("не удалось скопировать архив обновления"));
        }
        EVP_DigestUpdate(context.get(), buffer.data(), size);
        left -= size;
    }
    if (sha256Hex(context.get()) != request.sha256) {
        return failure(kChanged);
    }
    return std::move(*copy);
}

// Whether `member` names a thing an earlier member named otherwise, or a file again: which one
// landed would be left to the order of the moves. `files` and `folders` (every folder above a
// member too) take its names.
bool namedBefore(const Member& member, std::set<std::string>& files,
                 std::set<std::string>& folders) {
    bool named = false;
    std::string path;
    for (std::size_t index = 0; index < member.steps.size(); ++index) {
        path += (index == 0 ? "" : "/") + member.steps[index];
        if (index < member.folderSteps()) {
            named = named || files.contains(path);
            folders.insert(path);
        } else {
            named = named || folders.contains(path) || !files.insert(path).second;
        }
    }
    return named;
}

// Every member of the copy, each checked before anything is written: only folders and regular
// files at app paths with modes within 0755 (no file in place of bin/ or lib/), one thing to a
// name.
std::expected<std::vector<Member>, InstallFailure> checkedMembers(int copy) {
    if (::lseek(copy, 0, SEEK_SET) != 0) {
        return failure(withReason(kUnpackFailed));
    }
    AppArchiveReader reader(copy);
    std::vector<Member> members;
    std::set<std::string> files;
    std::set<std::string> folders;
    for (;;) {
        switch (reader.next()) {
            case AppArchiveReader::Header::end:
                if (members.empty()) {
                    return failure(kUnpackFailed);
                }
                return members;
            case AppArchiveReader::Header::unreadable:
                return failure(kUnpackFailed);
            case AppArchiveReader::Header::refused:
                return refusedMember(shown(archive_entry_pathname(reader.entry())));
            case AppArchiveReader::Header::member:
                break;
        }
        const char* name = archive_entry_pathname(reader.entry());
        const auto steps = appPathSteps(name);
        if (!steps) {
            return refusedMember(shown(name));
        }
        Member member;
        member.steps.assign(steps->begin(), steps->end());
        member.folder = archive_entry_filetype(reader.entry()) == AE_IFDIR;
        member.mode = archive_entry_perm(reader.entry());
        if ((!member.folder && member.steps.size() < 2) || namedBefore(member, files, folders)) {
            return refusedMember(shown(member.path().c_str()));
        }
        members.push_back(std::move(member));
    }
}

// The files of the copy written into the staging folder, root's, with the checked modes.
std::expected<void, InstallFailure> unpack(int copy, std::vector<Member>& members,
                                           StagingFolder& staging, const std::atomic<bool>& stop) {
    if (::lseek(copy, 0, SEEK_SET) != 0) {
        return failure(withReason(kUnpackFailed));
    }
    AppArchiveReader reader(copy);
    std::array<char, 64 * 1024> buffer{};
    for (std::size_t index = 0; index < members.size(); ++index) {
        Member& member = members[index];
        if (stop) {
            return interrupted();
        }
        // The copy is root's alone: it reads the same the second time.
        if (reader.next() != AppArchiveReader::Header::member) {
            return failure(kUnpackFailed);
        }
        if (member.folder) {
            continue;
        }
        member.staged = std::to_string(index);
        auto file = staging.create(member.staged);
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        for (;;) {
            const auto count = reader.read(buffer.data(), buffer.size());
            if (count < 0) {
                return failure(kUnpackFailed);
            }
            if (count == 0) {
                break;
            }
            if (!writeAll(file->get(), buffer.data(), static_cast<std::size_t>(count))) {
                return failure(withReason(kUnpackFailed));
            }
        }
        if (::fchmod(file->get(), member.mode) != 0 || ::fsync(file->get()) != 0) {
            return failure(withReason(kUnpackFailed));
        }
    }
    return {};
}

using Missing = RootFolder::Missing;

// The folder a member lands in (a folder's own, a file's parent), every folder on the way root's
// alone and on the staging folder's mount, so that each move is one rename. Missing
// folders are made (0755) or answer none.
std::expected<std::optional<RootFolder>, InstallFailure> folderOf(const RootFolder& installation,
                                                                  const Member& member,
                                                                  std::uint64_t mount,
                                                                  Missing missing) {
    std::optional<RootFolder> reached;
    for (std::size_t index = 0; index < member.folderSteps(); ++index) {
        const RootFolder& at = reached ? *reached : installation;
        auto next = at.child(member.steps[index], missing);
        if (!next || !*next) {
            return next;
        }
        if ((*next)->mount() != mount) {
            return failure("папка " + (*next)->path().string() +
                           " смонтирована отдельно от установки; ничего не установлено");
        }
        reached = std::move(**next);
    }
    return reached;
}

// Nothing moves unless every member has its place: a file's is free or a regular file (which it
// replaces), a folder's free or a folder of root's alone.
std::expected<void, InstallFailure> checkPlaces(const RootFolder& installation,
                                                const std::vector<Member>& members,
                                                std::uint64_t mount) {
    for (const auto& member : members) {
        auto folder = folderOf(installation, member, mount, Missing::none);
        if (!folder) {
            return std::unexpected(std::move(folder.error()));
        }
        if (member.folder || !*folder) {
            continue;
        }
        struct stat status {};
        const bool free = ::fstatat((*folder)->fd(), member.steps.back().c_str(), &status,
                                    AT_SYMLINK_NOFOLLOW) == 0
                              ? S_ISREG(status.st_mode)
                              : errno == ENOENT;
        if (!free) {
            return failure("на месте " + ((*folder)->path() / member.steps.back()).string() +
                           " должен быть обычный файл; ничего не установлено");
        }
    }
    return {};
}

std::expected<void, InstallFailure> place(const RootFolder& installation,
                                          const std::vector<Member>& members,
                                          const StagingFolder& staging, std::uint64_t mount) {
    for (const auto& member : members) {
        auto folder = folderOf(installation, member, mount, Missing::made);
        if (!folder || !*folder) {
            return folder ? failure(kUnpackFailed) : std::unexpected(std::move(folder.error()));
        }
        if (member.folder) {
            continue;
        }
        const int at = (*folder)->fd();
        if (::renameat(staging.fd(), member.staged.c_str(), at, member.steps.back().c_str()) != 0 ||
            ::fsync(at) != 0) {
            return failure(withReason("не удалось установить " + member.path()));
        }
    }
    return {};
}

}  // namespace

std::expected<void, InstallFailure> UpdateInstaller::install(const Request& request) const {
    sweepLeftovers(m_installation.fd());
    StagingFolder staging(m_installation);
    if (!staging.made()) {
        return failure(
            withReason("не удалось создать временную папку в " + m_installation.path().string()));
    }
    auto copy = checkedCopy(request, staging, m_stop);
    if (!copy) {
        return std::unexpected(std::move(copy.error()));
    }
    auto members = checkedMembers(copy->get());
    if (!members) {
        return std::unexpected(std::move(members.error()));
    }
    if (auto unpacked = unpack(copy->get(), *members, staging, m_stop); !unpacked) {
        return unpacked;
    }
    const std::uint64_t mount = m_installation.mount();
    if (auto free = checkPlaces(m_installation, *members, mount); !free) {
        return free;
    }
    if (m_stop) {
        return interrupted();
    }
    return place(m_installation, *members, staging, mount);
}

}  // namespace quil::host
