#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quil::service {

// The program's command line:
//   quil-service [--port N] [--data-dir DIR] [--seed] [--print-invitation]
struct ServiceArguments {
    int port = 0;
    std::filesystem::path dataDir;
    bool seed = false;
    bool printInvitation = false;
    bool help = false;
};

inline constexpr int kExitUsage = 64;        // bad arguments
inline constexpr int kExitUnavailable = 69;  // the port is taken
inline constexpr int kExitSoftware = 70;     // any other failure to start
inline constexpr int kExitCantCreate = 73;   // the data folder cannot be used

extern const char* const kServiceUsage;

// Reads the arguments; the default data folder is $XDG_DATA_HOME (else ~/.local/share) followed
// by "quilvpn/service". `environment` gives a variable's value or nothing.
[[nodiscard]] std::expected<ServiceArguments, std::string> parseServiceArguments(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const char*)>& environment);

// The whole program: starts the service, prints the demo invitation when asked, serves until
// SIGTERM, SIGINT or SIGHUP, and answers the exit code.
int serviceMain(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace quil::service
