// An update's install end to end, as root inside the helper sandbox's namespaces (with a /opt of
// its own, so nothing of the machine is touched): the app's updater downloads and checks a
// release into the user's folder and shows its command; any program of the user may then change
// the staged archive; root runs the command in a shell without sudo. Skips where the sandbox
// cannot be made.
#include "host/updates_channel_handler.h"
#include "tests/support/async_test_util.h"
#include "tests/support/helper_sandbox.h"
#include "tests/support/sandbox_test_run.h"
#include "tests/support/update_feed_rig.h"
#include "quil_build_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace quil::host {
namespace {

using Json = nlohmann::ordered_json;
using test::UpdateFeedRig;
namespace fs = std::filesystem;

const fs::path kPrefix = "/opt/quilvpn-demo";
const fs::path kInstallStep = kPrefix / UpdatesChannelHandler::kInstallStep;
// The user's own folder, where the app keeps its staged update; the user is nobody.
const fs::path kUserFolder = "/run/quil-user";
constexpr uid_t kUser = 65534;
const std::string kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
}

// Starts `work` in a child process as the user, which exits with its answer (126 when it could
// not become the user).
pid_t startAsTheUser(const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) {
            ::_exit(126);
        }
        ::_exit(work());
    }
    return child;
}

int exitStatusOf(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int asTheUser(const std::function<int()>& work) {
    return exitStatusOf(startAsTheUser(work));
}

// `command` started by /bin/sh with only `path` to find programs, leading a process group of its
// own that holds all it starts.
pid_t startShell(const QString& command, const std::string& path = kSystemPath) {
    const std::string text = command.toStdString();
    const std::string variable = "PATH=" + path;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        const char* argv[] = {"/bin/sh", "-c", text.c_str(), nullptr};
        const char* envp[] = {variable.c_str(), "LC_ALL=C.UTF-8", nullptr};
        ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
    }
    return child;
}

// The exit status of a shell `startShell` started, or -1 when it hung (killed, with all it
// started, after a bound that only a hang reaches) or a signal ended it.
int finishShell(pid_t child) {
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd wait{ended, POLLIN, 0};
    const bool hung = ended >= 0 && ::poll(&wait, 1, 60'000) == 0;
    ::close(ended);
    if (hung) {
        ::kill(-child, SIGKILL);
    }
    const int status = exitStatusOf(child);
    return hung ? -1 : status;
}

int runShell(const QString& command, const std::string& path = kSystemPath) {
    return finishShell(startShell(command, path));
}

// Every file below the installation with its owner and bytes.
std::map<std::string, std::pair<uid_t, std::string>> installedFiles() {
    std::map<std::string, std::pair<uid_t, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(kPrefix)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        if (!S_ISDIR(status.st_mode)) {
            files[fs::relative(entry.path(), kPrefix).string()] = {status.st_uid, readFile(entry.path())};
        }
    }
    return files;
}

// An entry's kind and mode (in octal), its owner and the digest of its bytes.
std::string shapeOf(mode_t mode, uid_t owner, const std::string& bytes = {}) {
    char kindAndMode[16];
    std::snprintf(kindAndMode, sizeof kindAndMode, "%07o", mode);
    return kindAndMode + (" " + std::to_string(owner)) +
           (S_ISREG(mode) ? " " + test::sha256Hex(bytes) : std::string());
}

// Every entry below `root`, folders and hidden ones too, with its shape (and a link's target):
// what an install changed or left behind.
std::map<std::string, std::string> treeBelow(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        std::string shape = shapeOf(status.st_mode, status.st_uid,
                                    S_ISREG(status.st_mode) ? readFile(entry.path()) : "");
        if (S_ISLNK(status.st_mode)) {
            shape += " -> " + fs::read_symlink(entry.path()).string();
        }
        tree[entry.path().lexically_relative(root).string()] = shape;
    }
    return tree;
}

// Root-owned files with a set-user-id or set-group-id bit below `root`.
std::vector<std::string> rootPrograms(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) == 0 && status.st_uid == 0 &&
            (status.st_mode & (S_ISUID | S_ISGID)) != 0 && !S_ISDIR(status.st_mode)) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// The installation as the build installs it, root's, at `prefix`.
void makeInstallation(const fs::path& prefix) {
    for (const char* folder : {"", "bin", "lib", "libexec"}) {
        fs::create_directories(prefix / folder);
        fs::permissions(prefix / folder, fs::perms(0755));
    }
    writeFile(prefix / "bin" / "quilvpn", "the installed program", fs::perms(0755));
    const fs::path step = prefix / UpdatesChannelHandler::kInstallStep;
    fs::copy_file(fs::path(QUIL_BINARY_DIR) / UpdatesChannelHandler::kInstallStep, step);
    fs::permissions(step, fs::perms(0755));
}

class UpdateInstallEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HelperSandbox::inside()) {
            return;
        }
        m_sandbox.emplace();
        // The installation as the build installs it, root's, on a /opt only this namespace sees.
        ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755"), 0);
        makeInstallation(kPrefix);
        fs::create_directories(kUserFolder);
        ASSERT_EQ(::chown(kUserFolder.c_str(), kUser, kUser), 0);
        fs::permissions(kUserFolder, fs::perms(0700));

        m_rig.emplace();
        rig().install([](UpdatesChannelHandler::Settings& settings) {
            settings.stagingFolder = kUserFolder / "updates";
            settings.installPrefix = kPrefix;
        });
        rig().publish(release);
    }

    void TearDown() override {
        m_rig.reset();
        if (m_sandbox) {
            ::umount2("/opt", MNT_DETACH);
        }
        m_sandbox.reset();
    }

    // Downloads and checks the release into the user's folder (the user's files, as when the app
    // runs as the user) and asks to install it: the command shown.
    QString stageAndInstall() {
        const Json configuration{{"feed", rig().appcastLink().toStdString()}, {"customPage", true}};
        EXPECT_EQ(rig().call(QStringLiteral("configure"), configuration), true);
        EXPECT_EQ(rig().call(QStringLiteral("check"), Json{{"manual", true}}), true);
        EXPECT_EQ(rig().call(QStringLiteral("download"), Json{{"version", release.version}}), true);
        rig().waitForPhase("ready");
        for (const auto& entry : fs::recursive_directory_iterator(kUserFolder)) {
            EXPECT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
        }
        EXPECT_EQ(rig().call(QStringLiteral("install"), Json{{"version", release.version}}), true);
        return rig().guides.empty() ? QString() : rig().guides.back();
    }

    // What a program of the user does to the staged archive: puts `content` in its place.
    static int replaceStaged(const std::string& content) {
        const fs::path staged = kUserFolder / "updates" / UpdateFeedRig::Release().name;
        return asTheUser([&] {
            const fs::path swap = kUserFolder / "updates" / "swap";
            std::ofstream(swap, std::ios::binary) << content;
            return ::rename(swap.c_str(), staged.c_str()) == 0 ? 0 : 1;
        });
    }

    // `content` as a file of the user's at `archive`, and the command that installs it over
    // `prefix` with its own length and digest, as if the app had checked it.
    static QString offer(const std::string& content, const fs::path& prefix = kPrefix,
                         const fs::path& archive = kOffered) {
        writeFile(archive, content);
        EXPECT_EQ(::chown(archive.c_str(), kUser, kUser), 0);
        return UpdatesChannelHandler::installCommand(
            prefix, archive, static_cast<std::int64_t>(content.size()), test::sha256Hex(content));
    }

    UpdateFeedRig& rig() { return *m_rig; }

    static inline const fs::path kOffered = kUserFolder / "offered.tar.gz";

    UpdateFeedRig::Release release;
    std::optional<test::HelperSandbox> m_sandbox;
    // Made inside the sandbox, whose loopback its origin listens on.
    std::optional<UpdateFeedRig> m_rig;
};

TEST_F(UpdateInstallEndToEndTest, RootInstallsOnlyTheArchiveTheAppChecked) {
    if (test::ranInTheSandbox()) {
        return;
    }
    const QString command = stageAndInstall();
    ASSERT_FALSE(command.isEmpty());
    const auto before = installedFiles();

    // Swapped after the app's check for an archive of the attacker's: root installs nothing.
    using Kind = test::ArchiveEntry::Kind;
    const std::string attack = test::makeArchive(
        {{"bin/", Kind::folder, {}, 0755}, {"bin/quilvpn", Kind::file, "#!/bin/sh\necho owned\n", 0755},
         {"bin/backdoor", Kind::file, "#!/bin/sh\n", 04755}});
    ASSERT_EQ(replaceStaged(attack), 0);
    EXPECT_EQ(runShell(command), 1);
    EXPECT_EQ(installedFiles(), before);

    // The checked bytes with more after them: root installs the checked bytes alone.
    ASSERT_EQ(replaceStaged(release.archive + attack), 0);
    EXPECT_EQ(runShell(command), 0);
    const auto after = installedFiles();
    EXPECT_EQ(after.size(), before.size() + 1) << "the release adds lib/payload.bin alone";
    EXPECT_EQ(after.at("bin/quilvpn"), (std::pair<uid_t, std::string>{0, "#!/bin/true\n"}));
    EXPECT_EQ(after.at("lib/payload.bin").first, 0u);
    EXPECT_EQ(after.at("lib/payload.bin").second.size(), 4096u);
}

// What the root step refuses before it touches anything, and how it takes root where it is not.
TEST_F(UpdateInstallEndToEndTest, TheRootStepRefusesWhatItCannotVouchFor) {
    if (test::ranInTheSandbox()) {
        return;
    }
    const QString command = stageAndInstall();
    ASSERT_FALSE(command.isEmpty());
    const QString step = QStringLiteral("'%1' ").arg(QString::fromStdString(kInstallStep.string()));
    const QString archive = QStringLiteral("'%1' ").arg(
        QString::fromStdString((kUserFolder / "updates" / release.name).string()));
    const QString digest = QString::fromStdString(test::sha256Hex(release.archive));
    const auto before = installedFiles();
    const struct {
        const char* name;
        QString command;
        int status;
    } refused[] = {
        {"no digest", step + archive + QString::number(release.archive.size()), 64},
        {"a length that is no number", step + archive + QStringLiteral("12k ") + digest, 64},
        {"an upper-case digest", step + archive + QString::number(release.archive.size()) + u' ' + digest.toUpper(), 64},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(runShell(row.command), row.status) << row.name;
    }

    // Folders of the installation that a user could change would let root be led elsewhere.
    ASSERT_EQ(::chown((kPrefix / "lib").c_str(), kUser, kUser), 0);
    EXPECT_EQ(runShell(command), 78);
    ASSERT_EQ(::chown((kPrefix / "lib").c_str(), 0, 0), 0);
    EXPECT_EQ(installedFiles(), before);

    // A user's shell: the step runs itself again through sudo where there is one, and otherwise
    // asks for root. The tools folder holds what it needs up to then, and a recording sudo.
    const fs::path tools = "/run/quil-tools";
    fs::create_directories(tools);
    for (const char* tool : {"id", "readlink"}) {
        fs::create_symlink(fs::path("/usr/bin") / tool, tools / tool);
    }
    const int withoutSudo = asTheUser([&] { return runShell(command, tools.string()); });
    EXPECT_EQ(withoutSudo, 77);
    writeFile(tools / "sudo", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (kUserFolder / "sudo-arguments").string() + "\n",
              fs::perms(0755));
    EXPECT_EQ(asTheUser([&] { return runShell(command, tools.string()); }), 0);
    EXPECT_EQ(readFile(kUserFolder / "sudo-arguments"),
              "--\n" + kInstallStep.string() + "\n" + (kUserFolder / "updates" / release.name).string() + "\n" +
                  std::to_string(release.archive.size()) + "\n" + digest.toStdString() + "\n");
    EXPECT_EQ(installedFiles(), before);
}

// The attack that won against an installation below a folder of the user's: the archive is a FIFO
// that holds the step while the user moves the installation away and puts a folder of its own in
// its place, then feeds the checked bytes to whatever reads the copy first and an archive holding
// a set-user-id program to whatever reads it next. Answers 0 once it fed both.
int moveTheInstallationAway(const fs::path& archive, const fs::path& prefix,
                            const std::string& checked, const std::string& rootShell) {
    const auto feed = [](const fs::path& fifo, const std::string& bytes,
                         const std::function<void()>& onceOpened) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        onceOpened();
        const bool fed =
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        return fed;
    };
    fs::path copy;
    const bool held = feed(archive, checked, [&] {
        const fs::path moved = prefix.parent_path() / "moved";
        fs::rename(prefix, moved);
        for (const auto& entry : fs::directory_iterator(moved)) {
            if (entry.is_directory() && entry.path().filename().string().starts_with(".")) {
                copy = prefix / entry.path().filename() / "update.tar.gz";
            }
        }
        fs::create_directories(copy.parent_path());
        ::mkfifo(copy.c_str(), 0600);
    });
    if (!held) {
        return 1;
    }
    // A FIFO put in place of the first once it is open pairs only with the next reader.
    const bool digested = feed(copy, checked, [&] {
        fs::rename(copy, fs::path(copy) += ".first");
        ::mkfifo(copy.c_str(), 0600);
    });
    return digested && feed(copy, rootShell, [] {}) ? 0 : 1;
}

// Every folder from / down to the installation must be root's and closed to others: the user may
// move away or replace anything below a folder it may write while the step works. A sticky one
// (as /tmp is) may be open to all, since nobody may move root's entries out of it.
TEST_F(UpdateInstallEndToEndTest, OnlyFoldersOfRootsAloneMayLeadToTheInstallation) {
    if (test::ranInTheSandbox()) {
        return;
    }
    const fs::path above = "/opt/above";
    const fs::path prefix = above / "quilvpn";
    const struct {
        const char* name;
        uid_t owner;
        unsigned mode;
        int status;
    } cases[] = {
        {"a folder of the user's", kUser, 0755, 78},
        {"root's, open to the group", 0, 0775, 78},
        {"root's, open to all", 0, 0777, 78},
        {"root's, sticky and open to all", 0, 01777, 0},
    };
    for (const auto& row : cases) {
        fs::remove_all(above);
        fs::create_directory(above);
        ASSERT_EQ(::chown(above.c_str(), row.owner, row.owner), 0);
        fs::permissions(above, fs::perms(row.mode));
        makeInstallation(prefix);
        const auto before = treeBelow(prefix);
        EXPECT_EQ(runShell(offer(release.archive, prefix)), row.status) << row.name;
        EXPECT_EQ(treeBelow(prefix) != before, row.status == 0) << row.name;
    }
}

// The attack that won against an installation below a folder of the user's finds no reader: the
// step refuses before it opens the archive.
TEST_F(UpdateInstallEndToEndTest, TheRaceForAnInstallationBelowAFolderOfTheUsersIsLost) {
    if (test::ranInTheSandbox()) {
        return;
    }
    const fs::path home = "/opt/quil-home";
    const fs::path prefix = home / "quilvpn";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    makeInstallation(prefix);
    const auto before = treeBelow(prefix);

    const QString command = offer(release.archive, prefix);
    const auto fifoInstead = [] {
        return fs::remove(kOffered) && ::mkfifo(kOffered.c_str(), 0600) == 0 ? 0 : 1;
    };
    ASSERT_EQ(asTheUser(fifoInstead), 0);
    using Kind = test::ArchiveEntry::Kind;
    const std::string rootShell =
        test::makeArchive({{"bin/", Kind::folder, {}, 0755},
                           {"bin/rootshell", Kind::file, "#!/bin/sh\nexec /bin/sh -p\n", 04755}});
    const pid_t attacker = startAsTheUser(
        [&] { return moveTheInstallationAway(kOffered, prefix, release.archive, rootShell); });
    const int status = runShell(command);
    // Refused before the archive was opened, the attacker waits for a reader still.
    ::kill(attacker, SIGKILL);
    exitStatusOf(attacker);
    EXPECT_EQ(status, 78);
    EXPECT_EQ(rootPrograms(home), std::vector<std::string>{});
    EXPECT_EQ(treeBelow(prefix), before);
}

// Whether anything opened a file (reaching it is no open) since this began watching it. The
// kernel queues an open's event as the open happens, so one read after the opener ended tells.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        m_watching =
            m_fd >= 0 && ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_DONT_FOLLOW) >= 0;
    }
    ~OpenWatch() { ::close(m_fd); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool watching() const { return m_watching; }
    bool opened() const {
        alignas(inotify_event) char events[4096];
        const ssize_t size = ::read(m_fd, events, sizeof events);
        for (ssize_t at = 0; at < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & IN_OPEN) != 0) {
                return true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return false;
    }

private:
    int m_fd;
    bool m_watching = false;
};

// The archive is reached without being opened, and read only once it proved a regular file: a
// link is refused, a FIFO never waited on, and a device never opened (opening some has effects:
// a watchdog arms, a tape rewinds), even where a folder link of the user's leads to it.
TEST_F(UpdateInstallEndToEndTest, AnArchiveThatIsNoRegularFileIsRefusedUnopened) {
    if (test::ranInTheSandbox()) {
        return;
    }
    const auto before = treeBelow(kPrefix);
    const fs::path elsewhere = kUserFolder / "elsewhere.tar.gz";
    writeFile(elsewhere, release.archive);
    ASSERT_EQ(::chown(elsewhere.c_str(), kUser, kUser), 0);
    // A device of root's, as /dev holds, in a folder of root's that a link of the user's leads to.
    const fs::path devices = "/run/quil-devices";
    fs::create_directories(devices);
    const int deviceError =
        ::mknod((devices / "zero").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? 0 : errno;
    const struct {
        const char* name;
        std::function<int()> asTheUser;
        fs::path archive;
        fs::path watched;
    } cases[] = {
        {"a FIFO nobody writes to", [] { return ::mkfifo(kOffered.c_str(), 0600); }, kOffered,
         kOffered},
        {"a link to the checked bytes",
         [&] { return ::symlink(elsewhere.c_str(), kOffered.c_str()); }, kOffered, elsewhere},
        {"a device through a folder link of the user's",
         [&] { return ::symlink(devices.c_str(), (kUserFolder / "devices").c_str()); },
         kUserFolder / "devices" / "zero", devices / "zero"},
    };
    for (const auto& row : cases) {
        if (row.watched == devices / "zero" && deviceError != 0) {
            GTEST_SKIP() << "no device node can be made here: " << std::strerror(deviceError);
        }
        std::error_code ignored;
        fs::remove(kOffered, ignored);
        ASSERT_EQ(asTheUser(row.asTheUser), 0) << row.name;
        const OpenWatch watch(row.watched);
        ASSERT_TRUE(watch.watching()) << row.name;
        const QString command = UpdatesChannelHandler::installCommand(
            kPrefix, row.archive, static_cast<std::int64_t>(release.archive.size()),
            test::sha256Hex(release.archive));
        EXPECT_EQ(runShell(command), 1) << row.name;
        EXPECT_FALSE(watch.opened()) << row.name;
        EXPECT_EQ(treeBelow(kPrefix), before) << row.name;
    }
}

// Holds every open of a file until the test lets it go: a program opening it waits there, at a
// point of the test's choosing, for as long as the test needs. Closing the gate lets a held open
// go on.
class OpenGate {
public:
    explicit OpenGate(const fs::path& file)
        : m_fd(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)) {
        if (m_fd < 0 ||
            ::fanotify_mark(m_fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
            m_error = errno;
        }
    }
    ~OpenGate() {
        letGo();
        ::close(m_fd);
    }
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    // Why this kernel holds no open (permission events need root and a kernel built with them).
    std::optional<std::string> unavailableReason() const {
        return m_error == 0 ? std::nullopt : std::optional(std::string(std::strerror(m_error)));
    }
    // Waits until a program opens the file and holds it there; false when none did within a
    // bound that only a hang reaches.
    bool holdNextOpen() {
        pollfd wait{m_fd, POLLIN, 0};
        fanotify_event_metadata event{};
        if (::poll(&wait, 1, 60'000) != 1 || ::read(m_fd, &event, sizeof event) != sizeof event) {
            return false;
        }
        m_held = event.fd;
        return true;
    }
    void letGo() {
        if (m_held < 0) {
            return;
        }
        const fanotify_response response{.fd = m_held, .response = FAN_ALLOW};
        (void)!::write(m_fd, &response, sizeof response);
        ::close(m_held);
        m_held = -1;
    }

private:
    int m_fd;
    int m_error = 0;
    int m_held = -1;
};

// The names of the staging folders in the installation (and what merely looks like one).
std::set<std::string> stagingNames() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(kPrefix)) {
        if (const auto name = entry.path().filename().string();
            name.starts_with(".install-update.")) {
            names.insert(name);
        }
    }
    return names;
}

// A run killed mid-way (SIGKILL: no handler of its runs) leaves its staging folder behind; the
// next run removes it and installs. Only that goes: a run still at work keeps its staging
// folder, and what merely looks like one stays.
TEST_F(UpdateInstallEndToEndTest, TheNextRunRemovesTheStagingAKilledRunLeft) {
    if (test::ranInTheSandbox()) {
        return;
    }
    using Kind = test::ArchiveEntry::Kind;
    const std::string archive =
        test::makeArchive({{"bin/quilvpn", Kind::file, "#!/bin/true\n", 0755}});
    const QString command = offer(archive);
    const auto lookalike = [](const std::string& name, uid_t owner) {
        fs::create_directory(kPrefix / name);
        writeFile(kPrefix / name / "kept", "kept");
        EXPECT_EQ(::chown((kPrefix / name).c_str(), owner, owner), 0);
    };
    lookalike(".install-update.0123456789abcdef", kUser);
    lookalike(".install-update.0123456789ABCDEF", 0);
    lookalike(".install-update.0123456789abcde", 0);
    lookalike(".install-update.0123456789abcdef0", 0);
    fs::create_directory_symlink("lib", kPrefix / ".install-update.fedcba9876543210");
    writeFile(kPrefix / "lib" / "kept", "kept");
    writeFile(kPrefix / ".install-update.00112233445566aa", "kept");
    const auto lookalikes = [] {
        auto tree = treeBelow(kPrefix);
        std::erase_if(
            tree, [](const auto& entry) { return !entry.first.starts_with(".install-update."); });
        return tree;
    }();
    const auto kept = [&] {
        auto tree = treeBelow(kPrefix);
        std::erase_if(tree, [&](const auto& entry) { return !lookalikes.contains(entry.first); });
        return tree == lookalikes && readFile(kPrefix / "lib" / "kept") == "kept";
    };

    const auto lookalikeNames = stagingNames();
    const auto others = [&lookalikeNames] {
        std::set<std::string> names;
        std::ranges::set_difference(stagingNames(), lookalikeNames,
                                    std::inserter(names, names.end()));
        return names;
    };

    OpenGate gate(kOffered);
    if (const auto reason = gate.unavailableReason()) {
        GTEST_SKIP() << "no open of the archive can be held here: " << *reason;
    }
    const pid_t killed = startShell(command);
    ASSERT_TRUE(gate.holdNextOpen());
    ::kill(-killed, SIGKILL);
    gate.letGo();
    EXPECT_EQ(finishShell(killed), -1);
    const auto left = others();
    ASSERT_EQ(left.size(), 1u) << "the killed run left its staging folder";

    // The next run, held at the archive, has removed what the killed one left and made its own.
    const pid_t next = startShell(command);
    ASSERT_TRUE(gate.holdNextOpen());
    const auto nextOwn = others();
    EXPECT_EQ(nextOwn.size(), 1u);
    EXPECT_NE(nextOwn, left);
    EXPECT_TRUE(kept());

    // A run beside it leaves the staging folder of the run at work alone.
    EXPECT_EQ(runShell(offer(archive, kPrefix, kUserFolder / "beside.tar.gz")), 0);
    EXPECT_EQ(others(), nextOwn);
    gate.letGo();
    EXPECT_EQ(finishShell(next), 0);
    EXPECT_EQ(others(), std::set<std::string>{});
    EXPECT_TRUE(kept());
    EXPECT_EQ(readFile(kPrefix / "bin" / "quilvpn"), "#!/bin/true\n");
}

// Given the true digest of an archive of its own, a user who may run the step still gets only
// folders and plain files under bin/ and lib/ installed: anything else refuses the whole archive,
// and no staging folder stays behind.
TEST_F(UpdateInstallEndToEndTest, ArchivesWithAnythingButTheAppsFilesInstallNothing) {
    if (test::ranInTheSandbox()) {
        return;
    }
    using Kind = test::ArchiveEntry::Kind;
    const test::ArchiveEntry program{"bin/quilvpn", Kind::file, "#!/bin/false\n", 0755};
    const struct {
        const char* name;
        test::ArchiveEntry member;
    } cases[] = {
        {"a set-user-id program", {"bin/rootshell", Kind::file, "#!/bin/sh\n", 04755}},
        {"a set-group-id program", {"bin/groupshell", Kind::file, "#!/bin/sh\n", 02755}},
        {"a sticky folder", {"lib/shared/", Kind::folder, {}, 01755}},
        {"a file anyone may write", {"lib/open.bin", Kind::file, "x", 0777}},
        {"a folder anyone may write", {"lib/open/", Kind::folder, {}, 0777}},
        {"a link out of the tree", {"lib/escape", Kind::symlink, "/etc/shadow", 0777}},
        {"a hard link", {"lib/again", Kind::hardlink, "bin/quilvpn", 0755}},
        {"a device", {"lib/null", Kind::device, {}, 0644}},
        {"a FIFO", {"lib/pipe", Kind::fifo, {}, 0644}},
        {"the install step itself",
         {"libexec/quilvpn-install-update", Kind::file, "#!/bin/sh\n", 0755}},
        {"a step up into libexec",
         {"bin/../libexec/quilvpn-install-update", Kind::file, "#!/bin/sh\n", 0755}},
        {"a step up out of the tree", {"lib/../../escaped", Kind::file, "x", 0644}},
        {"an absolute name", {"/opt/quilvpn-demo/lib/absolute", Kind::file, "x", 0644}},
        {"an empty step", {"lib//payload.bin", Kind::file, "x", 0644}},
        {"a file at the top", {"quilvpn", Kind::file, "x", 0755}},
        {"a file in place of lib/", {"lib", Kind::file, "x", 0644}},
        {"a name both file and folder", {"bin/quilvpn/", Kind::folder, {}, 0755}},
    };
    const auto before = treeBelow(kPrefix);
    for (const auto& row : cases) {
        const QString command =
            offer(test::makeArchive({{"bin/", Kind::folder, {}, 0755}, program, row.member}));
        EXPECT_EQ(runShell(command), 1) << row.name;
        EXPECT_EQ(treeBelow(kPrefix), before) << row.name;
        EXPECT_EQ(rootPrograms("/opt"), std::vector<std::string>{}) << row.name;
    }
}

// What stands where the archive puts a file or a folder: a regular file is replaced, a missing
// one made; anything else refuses the whole install before a file moves.
TEST_F(UpdateInstallEndToEndTest, WhatStandsInTheWayRefusesTheWholeInstall) {
    if (test::ranInTheSandbox()) {
        return;
    }
    using Kind = test::ArchiveEntry::Kind;
    const std::string archive =
        test::makeArchive({{"bin/quilvpn", Kind::file, "#!/bin/true\n", 0755},
                           {"lib/payload.bin", Kind::file, "payload", 0644},
                           {"lib/plugins/a.so", Kind::file, "plugin", 0644}});
    const fs::path theUsers = kUserFolder / "theirs";
    const struct {
        const char* name;
        std::function<void()> prepare;
        int status;
    } cases[] = {
        {"a folder at a file's place", [] { fs::create_directory(kPrefix / "lib/payload.bin"); },
         1},
        {"a link at a file's place",
         [&] { fs::create_symlink(theUsers, kPrefix / "lib/payload.bin"); }, 1},
        {"a FIFO at a file's place", [] { ::mkfifo((kPrefix / "lib/payload.bin").c_str(), 0644); },
         1},
        {"a file at a folder's place", [] { writeFile(kPrefix / "lib/plugins", "x"); }, 1},
        {"a link at a folder's place",
         [&] { fs::create_directory_symlink(theUsers, kPrefix / "lib/plugins"); }, 1},
        {"a folder of the user's on the way",
         [] {
             fs::create_directory(kPrefix / "lib/plugins");
             ASSERT_EQ(::chown((kPrefix / "lib/plugins").c_str(), kUser, kUser), 0);
         },
         78},
    };
    for (const auto& row : cases) {
        fs::remove_all(theUsers);
        fs::create_directories(theUsers);
        ASSERT_EQ(::chown(theUsers.c_str(), kUser, kUser), 0);
        row.prepare();
        const auto before = treeBelow(kPrefix);
        EXPECT_EQ(runShell(offer(archive)), row.status) << row.name;
        EXPECT_EQ(treeBelow(kPrefix), before) << row.name;
        EXPECT_TRUE(fs::is_empty(theUsers)) << row.name;
        fs::remove_all(kPrefix / "lib/payload.bin");
        fs::remove_all(kPrefix / "lib/plugins");
    }
}

// Nothing lost: what a release holds lands root's, with the modes it names (within 0755), and the
// folders it needs are made open to the app's user.
TEST_F(UpdateInstallEndToEndTest, AReleaseLandsWithItsModesAndTheFoldersItNeeds) {
    if (test::ranInTheSandbox()) {
        return;
    }
    using Kind = test::ArchiveEntry::Kind;
    const std::string archive =
        test::makeArchive({{"./bin/quilvpn", Kind::file, "#!/bin/true\n", 0755},
                           {"lib/plugins/deep/a.so", Kind::file, "plugin", 0644},
                           {"lib/private.key", Kind::file, "key", 0600},
                           {"lib/tools/", Kind::folder, {}, 0700},
                           {"lib/tools/run", Kind::file, "#!/bin/sh\n", 0700}});
    EXPECT_EQ(runShell(offer(archive)), 0);
    auto tree = treeBelow(kPrefix);
    tree.erase("libexec");
    tree.erase("libexec/quilvpn-install-update");
    const auto shape = [](mode_t mode, const std::string& bytes = {}) {
        return shapeOf(mode, 0, bytes);
    };
    EXPECT_EQ(tree, (std::map<std::string, std::string>{
                        {"bin", shape(S_IFDIR | 0755)},
                        {"bin/quilvpn", shape(S_IFREG | 0755, "#!/bin/true\n")},
                        {"lib", shape(S_IFDIR | 0755)},
                        {"lib/plugins", shape(S_IFDIR | 0755)},
                        {"lib/plugins/deep", shape(S_IFDIR | 0755)},
                        {"lib/plugins/deep/a.so", shape(S_IFREG | 0644, "plugin")},
                        {"lib/private.key", shape(S_IFREG | 0600, "key")},
                        {"lib/tools", shape(S_IFDIR | 0755)},
                        {"lib/tools/run", shape(S_IFREG | 0700, "#!/bin/sh\n")},
                    }));
}

}  // namespace
}  // namespace quil::host
