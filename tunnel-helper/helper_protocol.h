#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quil::helper {

enum class HelperMethod { health, prepare, activateNetwork, shutdown };

// One client call, converted from its frame and checked field by field.
struct HelperRequest {
    std::uint64_t id = 0;
    HelperMethod method = HelperMethod::health;
    std::string certificate;  // prepare
    std::string config;       // prepare, the decoded bytes
    bool recovering = false;  // shutdown
};

// Converts between the socket's frames (tunnel-helper/shared/helper_wire.h) and the helper's
// calls. Only this file knows the frame shapes.
class HelperProtocol {
public:
    // Throws HelperError(invalidRequest) for anything that is not one of the four calls.
    static HelperRequest parseRequest(std::string_view frame);

    static std::string healthReply(std::uint64_t id, std::int64_t version, bool workerRunning);
    static std::string prepareReply(std::uint64_t id, const std::optional<std::string>& document,
                                    const std::optional<std::string>& error);
    static std::string activateNetworkReply(std::uint64_t id, bool success,
                                            const std::optional<std::string>& error);
    static std::string shutdownReply(std::uint64_t id, bool success);
    static std::string workerExitedNotice(const std::string& sessionId);
    static std::string readyNotice();
    static std::string busyNotice();

    // Standard alphabet with padding; decoding is strict (no white space, no missing padding).
    static std::string encodeBase64(std::string_view bytes);
    static std::optional<std::string> decodeBase64(std::string_view text);
};

}  // namespace quil::helper
