// quilvpn-install-update ARCHIVE LENGTH SHA256: installs the update the app downloaded and checked
// over the installation this program belongs to (<prefix>/libexec/quilvpn-install-update).
//
// The archive lies in the user's folder, where any program of the user can replace it after the
// app's check, so this step, as root, installs only bytes of the length and SHA-256 that the app
// verified with the release's signature, and only what an update may hold (UpdateInstaller).
// The installation must be root's alone, and so must every folder above it: root working in
// folders a user can change could be led to write elsewhere. Run by a user, the program runs
// itself again through sudo; in a root shell it needs none. It runs no other program as root
// and carries no run path, so nothing beside it chooses what it loads.
#include "host/update_install/install_failure.h"
#include "host/update_install/root_folder.h"
#include "host/update_install/update_installer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

using quil::host::ExitStatus;
using quil::host::InstallFailure;
using quil::host::RootFolder;
using quil::host::UpdateInstaller;
namespace fs = std::filesystem;

std::atomic<bool> g_stop = false;

[[noreturn]] void fail(const InstallFailure& failure) {
    std::fprintf(stderr, "quilvpn-install-update: %s\n", failure.message.c_str());
    std::exit(static_cast<int>(failure.status));
}

UpdateInstaller::Request requestOf(int argc, char** argv) {
    if (argc != 4) {
        fail({ExitStatus::usage, "использование: quilvpn-install-update АРХИВ ДЛИНА SHA256"});
    }
    UpdateInstaller::Request request{.archive = argv[1]};
    const std::string_view length = argv[2];
    const auto parsed =
        std::from_chars(length.data(), length.data() + length.size(), request.length);
    if (length.empty() || parsed.ec != std::errc() || parsed.ptr != length.data() + length.size() ||
        length.find_first_not_of("0123456789") != std::string_view::npos) {
        fail({ExitStatus::usage, "длина архива должна быть числом"});
    }
    request.sha256 = argv[3];
    if (request.sha256.size() != 64 ||
        request.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        fail({ExitStatus::usage, "SHA-256 должен состоять из 64 шестнадцатеричных цифр"});
    }
    return request;
}

fs::path thisProgram() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || !self.is_absolute()) {
        fail({ExitStatus::failed, "не удалось найти, где установлена эта программа"});
    }
    return self;
}

// The same command again through sudo, found on the user's PATH as the user would find it.
[[noreturn]] void runAsRoot(const fs::path& self, char** argv) {
    const char* arguments[] = {"sudo", "--", self.c_str(), argv[1], argv[2], argv[3], nullptr};
    ::execvp("sudo", const_cast<char* const*>(arguments));
    fail({ExitStatus::notRoot, "выполните команду от имени root"});
}

// The installation above the folder this program lies in, which must be root's alone, as must
// the folders the update goes to.
RootFolder installationOf(const fs::path& self) {
    auto installation = RootFolder::reach(self.parent_path().parent_path());
    if (!installation) {
        fail(installation.error());
    }
    for (const auto& folder : {self.parent_path().filename(), fs::path("bin"), fs::path("lib")}) {
        if (auto checked = installation->requiredChild(folder.string()); !checked) {
            fail(checked.error());
        }
    }
    return std::move(*installation);
}

// A signal ends the install before anything moves, with the staging folder removed.
void stopOnSignals() {
    struct sigaction action {};
    action.sa_handler = [](int) { g_stop = true; };
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto request = requestOf(argc, argv);
    const fs::path self = thisProgram();
    if (::geteuid() != 0) {
        runAsRoot(self, argv);
    }
    stopOnSignals();
    ::umask(077);
    const RootFolder installation = installationOf(self);
    if (auto installed = UpdateInstaller(installation, g_stop).install(request); !installed) {
        fail(installed.error());
    }
    std::printf("%s\n", "Обновление установлено. Перезапустите Quilmar.");
    return static_cast<int>(ExitStatus::installed);
}
