#pragma once

#include <string_view>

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

    // Returns only when the service cannot run; `anchorPem` is the trusted signing anchor.
    static int run(int argc, char** argv, std::string_view anchorPem);

private:
    static int runService(std::string_view anchorPem);
    [[noreturn]] static void runWorker(std::string_view sessionFolder, std::string_view anchorPem);
};

}  // namespace quil::helper
