#pragma once

#include <chrono>
#include <string_view>

#include "tunnel-helper/trusted_file.h"

namespace quil::helper {

// The process entry of tunnel-helper: the privileged service by default, the core worker with
// "--core-worker <session folder>".
class QuilTunnelHelperMain {
public:
    // Exit statuses after the BSD sysexits convention.
    static constexpr int kExitUsage = 64;
    static constexpr int kExitUnavailable = 69;
    static constexpr int kExitWorkerFailure = 70;
    static constexpr int kExitNotRoot = 77;
    static constexpr int kExitConfiguration = 78;

    // How long a stop on SIGTERM waits for the client's session to clean up.
    static constexpr std::chrono::seconds kStopLimit{20};

    // Returns when the service has stopped or cannot run; `anchorPem` is the trusted signing
    // anchor, `trust` whose files besides root's may vouch for code (none in the product).
    static int run(int argc, char** argv, std::string_view anchorPem, const FileTrust& trust);

private:
    static int runService(std::string_view anchorPem, const FileTrust& trust);
    [[noreturn]] static void runWorker(std::string_view sessionFolder, std::string_view anchorPem,
                                       const FileTrust& trust);
};

}  // namespace quil::helper
