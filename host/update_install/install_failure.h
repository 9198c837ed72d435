#pragma once

#include <string>

namespace quil::host {

// The root step's exit statuses, which the user's shell and the tests read.
enum class ExitStatus : int {
    installed = 0,
    failed = 1,
    usage = 64,
    notRoot = 77,
    notRootsInstallation = 78,
    interrupted = 130,
};

// Why the root step stopped, in the words shown to the user (Russian, as the app speaks).
struct InstallFailure {
    ExitStatus status = ExitStatus::failed;
    std::string message;
};

}  // namespace quil::host
