/*
 * Translates between JSON line frames and the helper's calls, replies and notices, without keeping
 * any state. Incoming text is checked member by member before a request is filled, and whatever
 * does not fit ends in one and the same invalidRequest error. Outgoing values are built as ordered
 * JSON and pass through one function that ends them with a line feed. Binary configuration travels
 * as Base64, coded and decoded here.
 */
#include "tunnel-helper/helper_protocol.h"

#include <array>

#include <nlohmann/json.hpp>

#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/shared/helper_wire.h"

namespace quil::helper {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void refuse() {
    throw HelperError(HelperErrorKind::invalidRequest);
}

// The position in the alphabet is the six-bit value: 'A' is 0, 'a' is 26, '/' is 63. The padding
// sign is not in the alphabet and gives -1.
int base64Value(char c) {
    const auto at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Returns a reference into the object, so the object must outlive it.
const Json& member(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        refuse();
    }
    return *found;
}

// dump escapes line feeds inside strings, so the one added here is the only one in the frame and
// marks its end.
std::string frame(const Json& value) {
    return value.dump() + "\n";
}

// An absent text is sent as an explicit null, so the member is present in the reply either way.
Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace

HelperRequest HelperProtocol::parseRequest(std::string_view frameText) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, so it is refused
    // like other bad input.
    const auto value = Json::parse(frameText, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        refuse();
    }
    const auto& id = member(value, "id");
    const auto& method = member(value, "method");
    const auto& params = member(value, "params");
    // A negative or fractional id is refused here, so the conversion to 64 bits below loses
    // nothing. Further members of the object are ignored.
    if (!id.is_number_unsigned() || !method.is_string() || !params.is_object()) {
        refuse();
    }
    HelperRequest request;
    request.id = id.get<std::uint64_t>();
    const auto& name = method.get_ref<const std::string&>();
    if (name == helper_wire::kMethodHealth) {
        request.method = HelperMethod::health;
    } else if (name == helper_wire::kMethodActivateNetwork) {
        request.method = HelperMethod::activateNetwork;
    } else if (name == helper_wire::kMethodShutdown) {
        // This flag is required: a shutdown without it is refused rather than given a default.
        const auto& recovering = member(params, "recovering");
        if (!recovering.is_boolean()) {
            refuse();
        }
        request.method = HelperMethod::shutdown;
        request.recovering = recovering.get<bool>();
    } else if (name == helper_wire::kMethodPrepare) {
        const auto& certificate = member(params, "certificate");
        const auto& config = member(params, "config");
        if (!certificate.is_string() || !config.is_string()) {
            refuse();
        }
        // Decoded before the request is filled, so a prepare carries raw bytes and bad Base64
        // never gets past this point.
        auto bytes = decodeBase64(config.get_ref<const std::string&>());
        if (!bytes) {
            refuse();
        }
        request.method = HelperMethod::prepare;
        request.certificate = certificate.get<std::string>();
        request.config = std::move(*bytes);
    } else {
        refuse();
    }
    return request;
}

std::string HelperProtocol::healthReply(std::uint64_t id, std::int64_t version,
                                        bool workerRunning) {
    // Lists of pairs that start with a string become JSON objects. The id is the caller's own,
    // echoed so that it can match the reply to its call.
    return frame(
        {{"id", id}, {"result", {{"version", version}, {"workerRunning", workerRunning}}}});
}

std::string HelperProtocol::prepareReply(std::uint64_t id,
                                         const std::optional<std::string>& document,
                                         const std::optional<std::string>& error) {
    return frame({{"id", id},
                  {"result", {{"document", textOrNull(document)}, {"error", textOrNull(error)}}}});
}

std::string HelperProtocol::activateNetworkReply(std::uint64_t id, bool success,
                                                 const std::optional<std::string>& error) {
    return frame({{"id", id}, {"result", {{"success", success}, {"error", textOrNull(error)}}}});
}

std::string HelperProtocol::shutdownReply(std::uint64_t id, bool success) {
    return frame({{"id", id}, {"result", {{"success", success}}}});
}

// Notices carry no id, since they answer no call; the "notice" member sets them apart from
// replies.
std::string HelperProtocol::workerExitedNotice(const std::string& sessionId) {
    return frame({{"notice", helper_wire::kNoticeWorkerExited}, {"sessionID", sessionId}});
}

std::string HelperProtocol::readyNotice() {
    return frame({{"notice", helper_wire::kNoticeReady}});
}

std::string HelperProtocol::busyNotice() {
    return frame({{"notice", helper_wire::kNoticeBusy}});
}

std::string HelperProtocol::encodeBase64(std::string_view bytes) {
    std::string text;
    // Each started group of three bytes gives four characters: one byte needs (1 + 2) / 3 * 4 = 4,
    // four bytes need 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes form a 24-bit number that is cut into four six-bit values. The cast keeps
        // bytes from 0x80 up from turning negative. The single byte "M" (77) gives 19 and 16, so
        // "TQ" and two padding signs.
        std::uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
        const auto left = bytes.size() - i;
        if (left > 1) {
            chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        if (left > 2) {
            chunk |= static_cast<unsigned char>(bytes[i + 2]);
        }
        text.push_back(kAlphabet[(chunk >> 18) & 63]);
        text.push_back(kAlphabet[(chunk >> 12) & 63]);
        text.push_back(left > 1 ? kAlphabet[(chunk >> 6) & 63] : '=');
        text.push_back(left > 2 ? kAlphabet[chunk & 63] : '=');
    }
    return text;
}

// Strict decoding: line breaks, spaces and missing padding give none. Empty text gives empty
// bytes, which is not a failure.
std::optional<std::string> HelperProtocol::decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is counted in the last group only; in an earlier one the '=' is looked up as a
        // character and refused.
        const bool last = i + 4 == text.size();
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        // One '=' must be the fourth character. In "AB=C" it is the third, with data after it, so
        // the text is refused.
        if (padding == 1 && text[i + 2] == '=') {
            return std::nullopt;
        }
        // Padded places stay zero and add nothing to the chunk below.
        std::array<int, 4> values{};
        for (int k = 0; k < 4 - padding; ++k) {
            values[k] = base64Value(text[i + k]);
            if (values[k] < 0) {
                return std::nullopt;
            }
        }
        const std::uint32_t chunk =
            (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        bytes.push_back(static_cast<char>((chunk >> 16) & 0xFF));
        // Each padding sign stands for one byte less. "TQ==" has two, so only the top byte, 77, is
        // kept and "M" comes back.
        if (padding < 2) {
            bytes.push_back(static_cast<char>((chunk >> 8) & 0xFF));
        }
        if (padding < 1) {
            bytes.push_back(static_cast<char>(chunk & 0xFF));
        }
    }
    return bytes;
}

}  // namespace quil::helper
