/*
 * Turns the helper's binary "prepare" reply into a port, a profile path, a session id and a
 * certificate, or throws FormatException. Control goes from decoding the bytes to checking the
 * member types, then the port range and the path, and last the certificate. The path has to
 * consist of the helper folder, the session id from the same reply and the fixed file name.
 */
#include "app/nimbrelcore/worker_endpoint.h"

#include "app/core/error/app_error.h"
#include "tunnel-helper/shared/helper_paths.h"

#include <algorithm>
#include <cctype>

namespace quil {

namespace {

[[noreturn]] void invalidResponse() {
    throw FormatException(QStringLiteral("Invalid helper response"));
}

[[noreturn]] void invalidEndpoint() {
    throw FormatException(QStringLiteral("Invalid helper endpoint"));
}

nlohmann::ordered_json sessionDocument(const nlohmann::ordered_json& reply) {
    if (reply.is_null()) {
        throw FormatException(QStringLiteral("Missing helper response"));
    }
    if (!reply.is_binary()) {
        invalidResponse();
    }
    const auto& bytes = reply.get_binary();
    // The parser refuses malformed UTF-8 inside texts, so this is the UTF-8 check too.
    auto document = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // With exceptions switched off, a parse failure yields a discarded value, which is no object
    // and so ends here along with arrays and bare numbers.
    if (!document.is_object()) {
        invalidResponse();
    }
    return document;
}

// Hex digits and dashes leave no room for "/" or ".", so a name that passes cannot lead into
// another folder.
bool isSessionFolderName(const std::string& name) {
    return name.size() == WorkerEndpoint::kSessionIdLength &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) {
               return std::isxdigit(c) != 0 || c == '-';
           });
}

}  // namespace

bool WorkerEndpoint::isSessionProfilePath(const std::string& path, const std::string& sessionId) {
    const std::string folder = std::string(helper_paths::kHelperFolder) + "/";
    const std::string file = std::string("/") + kProfileFileName;
    // The exact length keeps prefix and suffix from overlapping and leaves 36 characters between
    // them, so the `substr` below stays in range.
    if (!path.starts_with(folder) || !path.ends_with(file) ||
        path.size() != folder.size() + kSessionIdLength + file.size()) {
        return false;
    }
    const std::string sessionFolder = path.substr(folder.size(), kSessionIdLength);
    // Case-sensitive: the helper names the folder after the id it answers.
    return isSessionFolderName(sessionFolder) && sessionFolder == sessionId;
}

WorkerEndpoint WorkerEndpoint::fromPrepareReply(const nlohmann::ordered_json& reply) {
    const auto document = sessionDocument(reply);
    const auto port = document.find("port");
    const auto path = document.find("configPath");
    const auto session = document.find("sessionID");
    if (port == document.end() || !port->is_number_integer() || path == document.end() ||
        !path->is_string() || session == document.end() || !session->is_string()) {
        invalidResponse();
    }
    WorkerEndpoint endpoint;
    endpoint.configPath = path->get<std::string>();
    endpoint.sessionId = session->get<std::string>();
    // Unsigned first: a huge port must not wrap into range.
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() < kMinPort ||
        port->get<std::uint64_t>() > kMaxPort ||
        !isSessionProfilePath(endpoint.configPath, endpoint.sessionId)) {
        // Ports 1023 and 65536 end here, and so does -1, which the JSON parser keeps as a signed
        // number; 1024 and 65535 pass.
        invalidEndpoint();
    }
    endpoint.port = static_cast<int>(port->get<std::uint64_t>());
    const auto certificate = document.find("certificate");
    // Looked at last, so this message means that the port, path and session id had already passed.
    if (certificate == document.end() || !certificate->is_string()) {
        throw FormatException(QStringLiteral("Invalid server certificate"));
    }
    endpoint.certificate = certificate->get<std::string>();
    return endpoint;
}

}  // namespace quil
