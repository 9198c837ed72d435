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

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>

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

// Runs `work` in a child process as the user and answers its exit status (126 when it could not
// become the user).
int asTheUser(const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) {
            ::_exit(126);
        }
        ::_exit(work());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `command` run by /bin/sh with only `path` to find programs: its exit status.
int runShell(const QString& command, const std::string& path = kSystemPath) {
    const std::string text = command.toStdString();
    const std::string variable = "PATH=" + path;
    const pid_t child = ::fork();
    if (child == 0) {
        const char* argv[] = {"/bin/sh", "-c", text.c_str(), nullptr};
        const char* envp[] = {variable.c_str(), "LC_ALL=C.UTF-8", nullptr};
        ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

class UpdateInstallEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HelperSandbox::inside()) {
            return;
        }
        m_sandbox.emplace();
        // The installation as the build installs it, root's, on a /opt only this namespace sees.
        ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755"), 0);
        for (const char* folder : {"", "bin", "lib", "libexec"}) {
            fs::create_directories(kPrefix / folder);
            fs::permissions(kPrefix / folder, fs::perms(0755));
        }
        writeFile(kPrefix / "bin" / "quilvpn", "the installed program", fs::perms(0755));
        fs::copy_file(fs::path(QUIL_BINARY_DIR) / UpdatesChannelHandler::kInstallStep, kInstallStep);
        fs::permissions(kInstallStep, fs::perms(0755));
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

    UpdateFeedRig& rig() { return *m_rig; }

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

}  // namespace
}  // namespace quil::host
