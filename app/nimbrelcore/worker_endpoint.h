#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quil {

// Where the helper's worker core for one session listens, as the helper's "prepare" reply (the
// session document) tells it. Only endpoints inside the helper's own session folder on a
// non-privileged loopback port are accepted, so a wrong reply cannot point the app at another
// file or service.
struct WorkerEndpoint {
    static constexpr int kMinPort = 1024;
    static constexpr int kMaxPort = 65535;
    static constexpr const char* kProfileFileName = "profile.json";
    static constexpr std::size_t kSessionIdLength = 36;

    int port = 0;
    std::string configPath;
    std::string sessionId;
    std::string certificate;

    // Reads the reply of "prepare": bytes of a UTF-8 JSON object. Throws FormatException
    // "Missing helper response" for none, "Invalid helper response" for anything that is not an
    // object with an integer "port" and texts "configPath", "sessionID" and "certificate", and
    // "Invalid helper endpoint" when the port, the path or the session id fails its check.
    static WorkerEndpoint fromPrepareReply(const nlohmann::ordered_json& reply);

    // The helper's path of a session's profile: its folder, the session folder, "profile.json".
    static bool isSessionProfilePath(const std::string& path, const std::string& sessionId);
};

}  // namespace quil
