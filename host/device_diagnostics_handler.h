#pragma once

#include "host/native_channel_handler.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quil::host {

// The native side of "local.tarsen.quilvpn/device-diagnostics". "diagnosticSnapshot" answers a
// few facts about this machine: model and maker (DMI, else the device tree), the system's name
// (os-release), architecture, online processors, memory, the system battery, the ACPI low-power
// profile and the network's state (routing tables, interfaces, resolver). Only values the app
// keeps leave it: no address, interface name, MAC, network name or nameserver is ever put in the
// answer, and serial numbers and machine ids are never read.
class DeviceDiagnosticsHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/device-diagnostics";
    static constexpr auto kMethod = "diagnosticSnapshot";

    // What the handler asks of the running system rather than of its files.
    class System {
    public:
        struct Interface {
            std::string name;
            bool up = false;  // administratively up and with a carrier
            bool loopback = false;
        };

        virtual ~System() = default;
        // uname's machine field ("x86_64", "aarch64").
        virtual std::string machine() const = 0;
        // Each interface the system lists, once; empty when the list cannot be read.
        virtual std::vector<Interface> interfaces() const = 0;
    };

    // uname and getifaddrs of this machine.
    static std::shared_ptr<const System> hostSystem();

    // Files are read below `root` ("/" in the program, a fixture tree in tests).
    explicit DeviceDiagnosticsHandler(std::filesystem::path root = "/",
                                      std::shared_ptr<const System> system = hostSystem());

    QString channel() const override { return QString::fromLatin1(kChannel); }
    // Gathers on a thread of its own: a battery's values can take a while to read, and the
    // app's event loop must not wait for them.
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

    // The answer, read now. Blocks on the reads.
    nlohmann::ordered_json snapshot() const;

private:
    std::filesystem::path m_root;
    std::shared_ptr<const System> m_system;
};

}  // namespace quil::host
