#include "tunnel-helper/quil_core_worker.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tunnel-helper/elf_dynamic.h"
#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/helper_files.h"
#include "tunnel-helper/quil_helper_identity.h"
#include "tunnel-helper/quil_helper_input.h"
#include "tunnel-helper/tunnel_session.h"
#include "tunnel-helper/unique_fd.h"
#include "tunnel-helper/uuid.h"

namespace quil::helper {
namespace {

using Json = nlohmann::json;

using SetupEntry = const char* (*)(const char*, const char*, const char*, int, const char*,
                                   const char*, std::int64_t, std::uint8_t);
using AddClientKeyEntry = const char* (*)(const char*);
using ServerKeyEntry = const char* (*)();
using CloseEntry = void (*)(int);

constexpr const char* kCertificateBegin = "-----BEGIN CERTIFICATE-----";

// A failed check inside the stage that is running; the stage's name is all that is reported.
struct StageFailed {};

[[noreturn]] void failAt(const char* stage) {
    // The cause stays unlogged: it may carry what the client sent. Standard error is the null
    // device under a session; it shows the stage when the worker is run by hand.
    ::openlog("tunnel-helper", LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "Worker failed at stage: %s", stage);
    std::fprintf(stderr, "Worker failed at stage: %s\n", stage);
    ::_exit(QuilCoreWorker::kExitFailure);
}

void require(bool condition) {
    if (!condition) {
        throw StageFailed{};
    }
}

void checkStorage(const std::filesystem::path& directory, const CoreWorkerSettings& settings) {
    require(directory.parent_path() == settings.helperFolder);
    require(Uuid::isValid(directory.filename().string()));
    struct stat status {};
    require(::lstat(directory.c_str(), &status) == 0);
    require(S_ISDIR(status.st_mode) && status.st_uid == 0 && (status.st_mode & 07777) == 0700);
}

std::string readRequest(const std::filesystem::path& directory) {
    const auto request = Json::parse(
        TunnelSession::readLine(STDIN_FILENO, QuilCoreWorker::kRequestLineLimit));
    require(request.is_object() && request.contains("certificate") &&
            request["certificate"].is_string());
    auto certificate = request["certificate"].get<std::string>();
    const auto config = HelperFiles::read(directory / "profile.json");
    require(config.has_value());
    QuilHelperInput::validate(certificate, *config);
    return certificate;
}

// From here on whatever the core library prints goes to the null device; only the reply line
// reaches the session.
UniqueFd takeReplyChannel() {
    UniqueFd reply(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    require(reply.valid() && null.valid());
    require(::dup2(null.get(), STDOUT_FILENO) == STDOUT_FILENO);
    return reply;
}

std::filesystem::path libraryPath() {
    const auto executable = QuilHelperIdentity::executableUrl();
    const auto folder = executable.parent_path();
    require(folder.filename() == QuilCoreWorker::kExecutableFolder);
    return folder.parent_path() / QuilCoreWorker::kLibraryPath;
}

// A library that passed its check, open; it is loaded from this very descriptor, so a file
// swapped in after the check is never the one loaded.
struct CheckedLibrary {
    std::filesystem::path path;
    UniqueFd fd;
};

bool relativeToItself(const std::string& searchPath) {
    return searchPath.starts_with("$ORIGIN") || searchPath.starts_with("${ORIGIN}");
}

// Checks the core library and, before it, each library beside it that it needs (and so on);
// answers them in the order they must be loaded. Libraries it needs from elsewhere are the
// system's, found in root's folders by the loader.
class CoreLibraryCheck {
public:
    CoreLibraryCheck(const std::filesystem::path& core, const CoreWorkerSettings& settings)
        : m_settings(settings),
          m_identity(settings.anchorPem, QuilHelperIdentity::executableUrl()),
          m_requirement(m_identity.requirement(QuilHelperIdentity::kCoreIdentifier)),
          m_folder(core.parent_path()) {
        visit(core);
    }

    std::vector<CheckedLibrary> take() { return std::move(m_order); }

private:
    void visit(const std::filesystem::path& library) {
        if (!m_visited.insert(library.filename()).second) {
            return;
        }
        auto fd = TrustedFile::open(library, m_settings.maxLibraryBytes, m_settings.trust);
        const auto signature = TrustedFile::read(QuilHelperIdentity::signaturePath(library),
                                                 m_settings.maxSignatureBytes, m_settings.trust);
        require(fd && signature &&
                m_identity.satisfiesDescriptor(fd->get(), *signature, m_requirement));
        const auto dynamic = ElfDynamic::read(fd->get());
        require(dynamic.has_value());
        // A search path of its own could bring in a library nobody checked.
        for (const auto& searchPath : dynamic->searchPaths) {
            require(relativeToItself(searchPath));
        }
        for (const auto& name : dynamic->needed) {
            require(!name.empty() && name.find('/') == std::string::npos);
            struct stat status {};
            if (::lstat((m_folder / name).c_str(), &status) == 0) {
                visit(m_folder / name);
            }
        }
        m_order.push_back({library, std::move(*fd)});
    }

    const CoreWorkerSettings& m_settings;
    const QuilHelperIdentity m_identity;
    const std::string m_requirement;
    const std::filesystem::path m_folder;
    std::set<std::filesystem::path> m_visited;
    std::vector<CheckedLibrary> m_order;
};

// Loads the checked libraries in order; the handle of the last, the core. A library the core
// needs is matched by its name to the one loaded before it, never looked up on disk.
void* loadCheckedLibraries(const std::vector<CheckedLibrary>& libraries) {
    void* handle = nullptr;
    for (const auto& library : libraries) {
        const auto loadPath = "/proc/self/fd/" + std::to_string(library.fd.get());
        handle = ::dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        require(handle != nullptr);
    }
    return handle;
}

template <typename Entry>
Entry symbol(void* library, const char* name) {
    void* address = ::dlsym(library, name);
    require(address != nullptr);
    return reinterpret_cast<Entry>(address);
}

// Free at the moment of the check only: the socket is closed before the core binds the port.
int reservePort() {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        throw HelperError(HelperErrorKind::unavailable);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw HelperError(HelperErrorKind::unavailable);
    }
    return ntohs(address.sin_port);
}

void writeReply(UniqueFd reply, int port, const std::string& certificate) {
    const Json object = {{"port", port}, {"certificate", certificate}};
    const auto line = object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    require(::write(reply.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()));
    require(::close(reply.release()) == 0);
}

void waitForEndOfInput() {
    char buffer[4096];
    for (;;) {
        const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count == 0) {
            return;
        }
        require(count > 0 || errno == EINTR);
    }
}

}  // namespace

std::string QuilCoreWorker::publicKeyLabel(std::string certificate) {
    static constexpr std::string_view kFrom = "CERTIFICATE";
    static constexpr std::string_view kTo = "PUBLIC KEY";
    for (auto at = certificate.find(kFrom); at != std::string::npos;
         at = certificate.find(kFrom, at + kTo.size())) {
        certificate.replace(at, kFrom.size(), kTo);
    }
    return certificate;
}

void QuilCoreWorker::run(const std::filesystem::path& directory,
                         const CoreWorkerSettings& settings) {
    const char* stage = "storage";
    try {
        checkStorage(directory, settings);
        stage = "request";
        const auto clientCertificate = readRequest(directory);
        stage = "metadata-pipe";
        auto reply = takeReplyChannel();
        stage = "executable";
        const auto library = libraryPath();
        stage = "library-signature";
        // Kept open for the life of the process: a descriptor number reused while the loader
        // still knows a library by its /proc path would be taken for that library.
        const auto libraries = CoreLibraryCheck(library, settings).take();
        stage = "library-load";
        void* handle = loadCheckedLibraries(libraries);
        stage = "library-symbols";
        const auto setup = symbol<SetupEntry>(handle, "setup");
        const auto addClientKey = symbol<AddClientKeyEntry>(handle, "AddGrpcClientPublicKey");
        const auto serverKey = symbol<ServerKeyEntry>(handle, "GetServerPublicKey");
        const auto closeGrpc = symbol<CloseEntry>(handle, "closeGrpc");
        const int port = reservePort();
        const auto folder = directory.string();
        const auto listen = "127.0.0.1:" + std::to_string(port);
        setup(folder.c_str(), folder.c_str(), folder.c_str(), 1, listen.c_str(), "", 0, 0);
        addClientKey(publicKeyLabel(clientCertificate).c_str());
        stage = "server-certificate";
        const char* serverCertificate = serverKey();
        require(serverCertificate != nullptr);
        const std::string certificate(serverCertificate);
        require(certificate.starts_with(kCertificateBegin) &&
                certificate.size() <= kMaxServerCertificateBytes);
        stage = "ready";
        writeReply(std::move(reply), port, certificate);
        waitForEndOfInput();

        // However the core's shutdown goes, the worker ends within the watchdog's time.
        std::thread([limit = settings.stopWatchdog] {
            std::this_thread::sleep_for(limit);
            ::_exit(kExitFailure);
        }).detach();
        closeGrpc(1);
        std::exit(0);
    } catch (...) {
        failAt(stage);
    }
}

}  // namespace quil::helper
