#include "tunnel-helper/quil_core_worker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "helper_test_support.h"
#include "test_signing.h"
#include "tunnel-helper/helper_files.h"
#include "tunnel-helper/quil_helper_identity.h"
#include "tunnel-helper/unique_fd.h"
#include "tunnel-helper/uuid.h"
#include "quil_build_paths.h"

namespace quil::helper {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTeam = "QW12ER34TY";
constexpr const char* kHelperIdentifier = "local.tarsen.quilvpn.helper";
constexpr const char* kApiLibrary = "libnimbrel-api.so";

// A worker started with pipes on all three standard streams.
class WorkerRun {
public:
    WorkerRun(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> storage = arguments;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& argument : storage) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_input.reset(in[1]);
        m_output.reset(out[0]);
        m_errors.reset(err[0]);
    }

    ~WorkerRun() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    void send(const std::string& bytes) { HelperFiles::writeAll(m_input.get(), bytes); }
    void closeInput() { m_input.reset(); }

    // Standard output up to its first line feed (included), or what came before it ended.
    std::string readLine(std::chrono::milliseconds timeout = 30s) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (line.empty() || line.back() != '\n') {
            pollfd fd{m_output.get(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            char byte = 0;
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0 ||
                ::read(m_output.get(), &byte, 1) != 1) {
                break;
            }
            line.push_back(byte);
        }
        return line;
    }

    // Waits for the exit; the status, everything else it wrote on standard output and error.
    std::tuple<int, std::string, std::string> finish() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        const auto rest = HelperFiles::readDescriptor(m_output.get()).value_or("");
        const auto errors = HelperFiles::readDescriptor(m_errors.get()).value_or("");
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest, errors};
    }

private:
    pid_t m_pid = -1;
    UniqueFd m_input, m_output, m_errors;
};

bool acceptsConnections(int port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

class QuilCoreWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::isRoot()) {
            GTEST_SKIP() << "the worker checks for root-owned folders and files";
        }
        std::filesystem::create_directories(root() / "bin");
        std::filesystem::create_directories(root() / "lib");
        m_worker = test::copyProgram(QUIL_TEST_WORKER_BINARY, root() / "bin", "tunnel-helper");
        m_authority.sign(m_worker, kTeam, kHelperIdentifier);
        m_library = root() / QuilCoreWorker::kLibraryPath;
        m_apiLibrary = m_library.parent_path() / kApiLibrary;
        installLibraries();
        std::ofstream(root() / "anchor.pem") << m_authority.anchorPem();
        ::mkdir(helperFolder().c_str(), 0700);
        m_session = makeSession(helperFolder(), Uuid::random(), 0700);
    }

    std::filesystem::path root() const { return m_dir.path(); }
    std::filesystem::path helperFolder() const { return root() / "helper"; }

    void signLibrary(const std::string& team, const std::string& identifier) {
        m_authority.sign(m_library, team, identifier);
    }

    // The core and the API library it needs beside it, both signed as the core.
    void installLibraries() {
        for (const auto& [from, to] : {std::pair{QUIL_CORE_LIBRARY, m_library},
                                       std::pair{QUIL_CORE_API_LIBRARY, m_apiLibrary}}) {
            std::filesystem::remove(to);
            std::filesystem::copy_file(from, to);
            m_authority.sign(to, kTeam, QuilHelperIdentity::kCoreIdentifier);
        }
    }

    static std::filesystem::path makeSession(const std::filesystem::path& parent,
                                             const std::string& name, mode_t mode) {
        const auto folder = parent / name;
        std::filesystem::create_directories(folder / "data");
        ::chmod(folder.c_str(), mode);
        std::ofstream(folder / "profile.json")
            << R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
        return folder;
    }

    std::unique_ptr<WorkerRun> start(const std::filesystem::path& session) {
        return std::make_unique<WorkerRun>(
            m_worker, std::vector<std::string>{(root() / "anchor.pem").string(),
                                               helperFolder().string(), session.string()});
    }

    static std::string request(const Json& extra = Json::object()) {
        Json object = {{"certificate", test::clientCertificate()}};
        object.update(extra);
        return object.dump() + "\n";
    }

    // Runs a worker that must fail: status 70, nothing on standard output, the stage named.
    void expectFailure(const std::filesystem::path& session, const std::string& input,
                       const std::string& stage) {
        auto worker = start(session);
        worker->send(input);
        worker->closeInput();
        const auto [status, output, errors] = worker->finish();
        EXPECT_EQ(status, QuilCoreWorker::kExitFailure);
        EXPECT_EQ(output, "");
        EXPECT_NE(errors.find("Worker failed at stage: " + stage + "\n"), std::string::npos)
            << errors;
    }

    test::TempDir m_dir;
    test::TestSigningAuthority m_authority;
    std::filesystem::path m_worker;
    std::filesystem::path m_library;
    std::filesystem::path m_apiLibrary;
    std::filesystem::path m_session;
};

TEST_F(QuilCoreWorkerTest, AnswersOneLineServesAndStopsAtEndOfInput) {
    auto worker = start(m_session);
    worker->send(request({{"ignored", "extra keys are passed over"}}));
    const auto line = worker->readLine();
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    const auto reply = Json::parse(line);
    ASSERT_TRUE(reply["port"].is_number_integer());
    const int port = reply["port"];
    EXPECT_TRUE(port >= 1 && port <= 65535);
    EXPECT_TRUE(reply["certificate"].get<std::string>().starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_TRUE(acceptsConnections(port));

    worker->closeInput();
    const auto [status, rest, errors] = worker->finish();
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(rest, "") << "the reply channel carries exactly one line";
    EXPECT_FALSE(acceptsConnections(port));
}

TEST_F(QuilCoreWorkerTest, SessionFolderMustBeARootOnlyUuidFolderOfTheHelper) {
    const auto other = root() / "other";
    std::filesystem::create_directories(other);
    const auto owned = makeSession(helperFolder(), Uuid::random(), 0700);
    ASSERT_EQ(::chown(owned.c_str(), test::kNobody, test::kNobody), 0);
    const struct {
        const char* name;
        std::filesystem::path session;
    } cases[] = {
        {"group may enter", makeSession(helperFolder(), Uuid::random(), 0750)},
        {"owned by another user", owned},
        {"name not a UUID", makeSession(helperFolder(), "not-a-uuid", 0700)},
        {"outside the helper folder", makeSession(other, Uuid::random(), 0700)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailure(c.session, request(), "storage");
    }
}

TEST_F(QuilCoreWorkerTest, RequestMustBeOneObjectLineWithACertificateText) {
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"not JSON", "certificate\n"},
        {"certificate is a number", R"({"certificate":5})" "\n"},
        {"an array", "[1]\n"},
        {"no line feed before the end", request().substr(0, 40)},
        {"line over the limit", std::string(QuilCoreWorker::kRequestLineLimit, 'a') + "\n"},
        {"certificate refused by the input policy", R"({"certificate":"hello"})" "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailure(m_session, c.input, "request");
    }
}

TEST_F(QuilCoreWorkerTest, LoadsOnlyTheCoreLibrarySignedByItsOwnTeamAsTheCore) {
    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"another team", [&] { signLibrary("ZZ98XX76YY", QuilHelperIdentity::kCoreIdentifier); }},
        {"another identifier", [&] { signLibrary(kTeam, QuilHelperIdentity::kClientIdentifier); }},
        {"changed after signing", [&] { std::ofstream(m_library, std::ios::app) << "x"; }},
        {"no signature",
         [&] { std::filesystem::remove(QuilHelperIdentity::signaturePath(m_library)); }},
        {"writable by others", [&] { ::chmod(m_library.c_str(), 0646); }},
        {"a link to the library", [&] {
             std::filesystem::rename(m_library, root() / "core.so");
             std::filesystem::create_symlink(root() / "core.so", m_library);
         }},
        // What the core needs from beside it is as much the core as the core itself.
        {"its API library swapped for an unsigned one",
         [&] { std::ofstream(m_apiLibrary, std::ios::app) << "x"; }},
        {"its API library signed as something else",
         [&] { m_authority.sign(m_apiLibrary, kTeam, QuilHelperIdentity::kClientIdentifier); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installLibraries();
        c.spoil();
        expectFailure(m_session, request(), "library-signature");
    }
}

TEST_F(QuilCoreWorkerTest, ExecutableMustLieInTheBinFolderBesideLib) {
    std::filesystem::create_directories(root() / "bin" / "deeper");
    m_worker = test::copyProgram(QUIL_TEST_WORKER_BINARY, root() / "bin" / "deeper", "worker");
    m_authority.sign(m_worker, kTeam, kHelperIdentifier);
    expectFailure(m_session, request(), "executable");
}

TEST(QuilCoreWorkerLabelTest, EveryCertificateWordBecomesPublicKey) {
    EXPECT_EQ(QuilCoreWorker::publicKeyLabel("-----BEGIN CERTIFICATE-----\nMIIB\n"
                                             "-----END CERTIFICATE-----\n"),
              "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n");
    EXPECT_EQ(QuilCoreWorker::publicKeyLabel("CERTIFICATECERTIFICATE x"), "PUBLIC KEYPUBLIC KEY x");
    EXPECT_EQ(QuilCoreWorker::publicKeyLabel("no label"), "no label");
}

}  // namespace
}  // namespace quil::helper
