/*
 * Reads the command line, starts the service and keeps the process alive until a stop signal
 * arrives. Parsing is separate from the run and takes the environment as a function, so it can be
 * tried without touching the real one. The run blocks the stop signals, starts the service, prints
 * the invitation details if asked, then waits on those same signals and stops the service. Each
 * way of failing to start has its own exit code.
 */
#include "service/service_main.h"

#include "service/quil_service.h"
#include "service/service_store.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ostream>

namespace quil::service {

const char* const kServiceUsage = "usage: quil-service [--port N] [--data-dir DIR] [--seed] [--print-invitation]\n";

namespace {

std::optional<int> portOf(const std::string& text) {
    // At most five digits keeps stoi within range, since 99999 is the largest value it can meet.
    // Signs and spaces are refused; "00080" gives 80 and "65536" gives nothing.
    if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int port = std::stoi(text);
    return port <= 65535 ? std::optional(port) : std::nullopt;
}

}  // namespace

std::expected<ServiceArguments, std::string> parseServiceArguments(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const char*)>& environment) {
    ServiceArguments parsed;
    bool portGiven = false;
    bool folderGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // An option at the end of the line has no value; it matches no branch and is reported as
        // an unexpected argument.
        const bool hasValue = i + 1 < arguments.size();
        // The "given" flags make a repeated option fall through to the error at the end, rather
        // than let the last one win. A separate flag is needed because 0 is itself a valid port.
        if (argument == "--port" && hasValue && !portGiven) {
            const auto port = portOf(arguments[++i]);
            if (!port) {
                return std::unexpected("--port takes a number from 0 to 65535");
            }
            parsed.port = *port;
            portGiven = true;
        } else if (argument == "--data-dir" && hasValue && !folderGiven && !arguments[i + 1].empty()) {
            // The increment consumes the value, so the loop does not read it as an option.
            parsed.dataDir = arguments[++i];
            folderGiven = true;
        } else if (argument == "--seed" && !parsed.seed) {
            parsed.seed = true;
        } else if (argument == "--print-invitation" && !parsed.printInvitation) {
            parsed.printInvitation = true;
        } else if ((argument == "--help" || argument == "-h") && arguments.size() == 1) {
            // Help counts only as the sole argument; beside others it is unexpected.
            parsed.help = true;
        } else {
            return std::unexpected("unexpected argument: " + argument);
        }
    }
    if (!folderGiven) {
        const auto data = environment("XDG_DATA_HOME");
        const auto home = environment("HOME");
        // A variable set to empty counts as unset, otherwise the folder would become a path
        // relative to the working directory.
        if (data && !data->empty()) {
            parsed.dataDir = std::filesystem::path(*data) / "quilvpn" / "service";
        } else if (home && !home->empty()) {
            parsed.dataDir = std::filesystem::path(*home) / ".local" / "share" / "quilvpn" / "service";
        } else {
            return std::unexpected("no data folder: give --data-dir, or set HOME");
        }
    }
    return parsed;
}

int serviceMain(int argc, char** argv, std::ostream& out, std::ostream& err) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto parsed = parseServiceArguments(arguments, [](const char* name) -> std::optional<std::string> {
        // A null from getenv becomes "no value", since a string must not be built from a null
        // pointer.
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    });
    if (!parsed) {
        err << "quil-service: " << parsed.error() << "\n" << kServiceUsage;
        return kExitUsage;
    }
    if (parsed->help) {
        out << kServiceUsage;
        return 0;
    }
    // Blocked before any thread starts, so every thread inherits the mask and only the wait
    // below takes these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // A stop signal that comes during startup stays pending and is taken by the wait below, so the
    // service still stops in order.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto service = QuilService::start({.dataDir = parsed->dataDir, .port = parsed->port, .seed = parsed->seed});
    if (!service) {
        err << "quil-service: " << service.error().message << "\n";
        // Tells a calling script whether the folder, the port or something else was at fault: 73,
        // 69 or 70.
        switch (service.error().kind) {
            case QuilService::Failure::folder:
                return kExitCantCreate;
            case QuilService::Failure::portBusy:
                return kExitUnavailable;
            case QuilService::Failure::other:
                return kExitSoftware;
        }
    }
    if (parsed->printInvitation) {
        // Done after the start, because the links come from the running service and the invitation
        // from its store.
        const auto invitation = (*service)->store().renewDemoInvitation((*service)->clock().now());
        out << "Demo invitation (premium, valid for 30 days); open either link in Quil VPN:\n"
            << "  " << (*service)->webLink(invitation) << "\n"
            << "  " << (*service)->appLink(invitation) << "\n";
        out << "Support console code: " << (*service)->consoleCode() << "\n";
        if (const auto& device = (*service)->demoConsoleDevice()) {
            std::string shown = device->id.substr(0, 16);
            // The lambda takes unsigned char because toupper is undefined for negative values
            // other than EOF.
            std::ranges::transform(shown, shown.begin(), [](unsigned char c) { return std::toupper(c); });
            out << "  the demo console device " << shown << " is approved; its identity is "
                << (parsed->dataDir / console_device::kFileName).string() << "\n";
        }
        // The process now waits for an unknown time; without the flush, a reader on a pipe might
        // not see the links until exit.
        out.flush();
    }
    int received = 0;
    // Blocks this thread until one of the three signals arrives. Which one it was makes no
    // difference: each leads to the same stop and exit code 0.
    sigwait(&stopSignals, &received);
    (*service)->stop();
    return 0;
}

}  // namespace quil::service
