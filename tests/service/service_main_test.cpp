/*
 * Tests the command line at two levels. The parser is called directly with a lookup function in
 * place of the real environment, so its defaults do not depend on the machine. The built program
 * is run as a child process, and its exit codes, printed text and files are checked from outside.
 * The last test joins both sides: it stops the program, then opens the same folder with a fixture
 * to prove that what was printed is really in the store.
 */
#include "service/service_main.h"

#include "quil_build_paths.h"
#include "service/service_codec.h"
#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <map>

extern char** environ;

namespace quil::service {
namespace {

// The program, run with its output read through pipes.
class ServiceProcess {
public:
    // Starts the program at once. The pipes are close-on-exec, so the child keeps only the copies
    // that dup2 puts at 1 and 2, which do not carry that flag.
    explicit ServiceProcess(std::vector<std::string> arguments) {
        int out[2];
        int err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // Must come before argv is built: the pointers there lead into these strings, and an
        // insertion could move them.
        arguments.insert(arguments.begin(), QUIL_SERVICE_BINARY);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, QUIL_SERVICE_BINARY, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The parent's write ends are closed by now, so the child holds the only ones and a read
        // reports the end once it exits. Had they stayed open, errors() would wait forever.
        m_out = out[0];
        m_err = err[0];
    }
    // Ends a child that a failed assertion left running, and reaps it. After exitCode() the id is
    // -1 and nothing is signalled.
    ~ServiceProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // Standard output up to and including the first line holding `marker`.
    std::string outputThrough(const std::string& marker) {
        std::string text;
        char buffer[512];
        // The first test also guards back(), which must not be called on an empty string. A read
        // can stop in the middle of a line, so the loop goes on until the text ends with a
        // newline; at the end of output or on an error it returns what it has.
        while (text.find(marker) == std::string::npos || text.back() != '\n') {
            const ssize_t got = ::read(m_out, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    // Reads to the end of the stream, so it returns only when the child has closed its standard
    // error, normally by exiting.
    std::string errors() {
        std::string text;
        char buffer[512];
        for (ssize_t got; (got = ::read(m_err, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    // Call it before exitCode(): that sets the id to -1, and kill() with -1 signals every process
    // the user may signal.
    void terminate() { ::kill(m_pid, SIGTERM); }
    // Waits for the end and may be called once. Text already in the pipes can still be read
    // afterwards. Death by a signal gives -1, which no exit status, being 0 to 255, can equal.
    int exitCode() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
};

std::optional<std::string> noEnvironment(const char*) {
    return std::nullopt;
}

TEST(ServiceArgumentsTest, ReadsTheOptionsAndTheDefaultFolder) {
    const std::map<std::string, std::string> env{{"HOME", "/home/u"}};
    const auto fromEnv = [&](const char* name) -> std::optional<std::string> {
        const auto found = env.find(name);
        return found == env.end() ? std::nullopt : std::optional(found->second);
    };
    const auto parsed = parseServiceArguments({"--port", "8443", "--seed", "--print-invitation"}, fromEnv);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->port, 8443);
    EXPECT_TRUE(parsed->seed);
    EXPECT_TRUE(parsed->printInvitation);
    EXPECT_EQ(parsed->dataDir, "/home/u/.local/share/quilvpn/service");
    // Only XDG_DATA_HOME is set here, and it replaces the whole "$HOME/.local/share" part of the
    // path.
    const auto xdg = parseServiceArguments({}, [](const char* name) -> std::optional<std::string> {
        return std::string(name) == "XDG_DATA_HOME" ? std::optional<std::string>("/data") : std::nullopt;
    });
    EXPECT_EQ(xdg->dataDir, "/data/quilvpn/service");
    EXPECT_EQ(parseServiceArguments({"--data-dir", "/d"}, noEnvironment)->dataDir, "/d");
}

TEST(ServiceArgumentsTest, RefusesBadArguments) {
    // 65536 is one past the highest port, "80x" starts as a number but does not end as one, and
    // repeated options are refused even when harmless. The last, empty list is refused only
    // because noEnvironment gives no folder to fall back on; the test above accepts the same list
    // with XDG_DATA_HOME set.
    const std::vector<std::vector<std::string>> refused{
        {"--port"}, {"--port", "65536"}, {"--port", "-1"}, {"--port", "80x"}, {"--port", "1", "--port", "2"},
        {"--data-dir"}, {"--data-dir", ""}, {"--seed", "--seed"}, {"--verbose"}, {"seed"},
        {"--help", "--seed"}, {}};
    for (const auto& arguments : refused) {
        std::string joined;
        for (const auto& a : arguments) joined += a + " ";
        EXPECT_FALSE(parseServiceArguments(arguments, noEnvironment)) << joined;
    }
}

TEST(ServiceProgramTest, BadArgumentsPrintTheUsageAndExit64) {
    ServiceProcess process({"--port", "nope"});
    EXPECT_EQ(process.exitCode(), kExitUsage);
    EXPECT_NE(process.errors().find(kServiceUsage), std::string::npos);
}

TEST(ServiceProgramTest, AnUnusableFolderExits73AndABusyPortExits69) {
    const auto folder = std::filesystem::temp_directory_path() / ("quil-service-main-" + codec::randomId());
    std::filesystem::create_directories(folder);
    // A regular file in the folder's place fails for root as well, which a folder without write
    // permission would not.
    const auto file = folder / "a-file";
    std::ofstream(file) << "x";
    ServiceProcess unusable({"--data-dir", file.string()});
    EXPECT_EQ(unusable.exitCode(), kExitCantCreate);

    ServiceFixture taken;
    // The folder is usable this time, so the port held by the fixture is the only obstacle.
    ServiceProcess busy({"--data-dir", (folder / "service").string(), "--port", std::to_string(taken.port())});
    EXPECT_EQ(busy.exitCode(), kExitUnavailable);
    std::filesystem::remove_all(folder);
}

TEST(ServiceProgramTest, ServesPrintsTheInvitationAndEndsOnSigterm) {
    const auto folder = std::filesystem::temp_directory_path() / ("quil-service-main-" + codec::randomId());
    ServiceProcess process({"--data-dir", folder.string(), "--seed", "--print-invitation"});
    // Waits for the line that names this file, by which time both links have been printed.
    const std::string printed = process.outputThrough("console-device.json");
    const auto web = printed.find("https://localhost:");
    const auto app = printed.find("quilvpn://activate#");
    ASSERT_NE(web, std::string::npos) << printed << process.errors();
    ASSERT_NE(app, std::string::npos);
    const std::string token = printed.substr(app + 19, 76);
    EXPECT_NE(printed.find("/invite#" + token), std::string::npos) << "both forms name one invitation";
    ASSERT_TRUE(std::filesystem::exists(folder / "endpoint.json")) << "written before the links";

    process.terminate();
    // Zero means the program handled the signal and ended in order; being killed by it would give
    // -1.
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "endpoint.json"));

    // The printed invitation is the store's demo invitation, still good after the stop.
    ServiceFixture fixture({.dataDir = folder, .seed = true});
    test::ServiceClient client(fixture);
    EXPECT_EQ(client.postJson("/api/access/v1/activate", test::claimFor(token)).status, 200);
    // So are the console code and the demo device it names.
    EXPECT_NE(printed.find("Support console code: " + fixture.consoleCode() + "\n"), std::string::npos) << printed;
    // The program shows the first 16 characters of the id in capitals, so "ab12" at its start is
    // printed as "AB12".
    std::string shown = fixture.demoConsoleDevice().id.substr(0, 16);
    // The unsigned char parameter matters: toupper is undefined for negative values.
    std::ranges::transform(shown, shown.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_NE(printed.find("the demo console device " + shown + " is approved"), std::string::npos) << printed;
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quil::service
