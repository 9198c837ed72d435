#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quil::service {

// A console device's identity as the host keeps it: "id" 64 lower-case hex digits, "secret" 43
// base64url characters.
struct ConsoleIdentity {
    std::string id;
    std::string secret;
};

// The demo's console device: its identity in "console-device.json" (0600) of the data folder,
// which the demo run hands to the app, so the console opens with the printed code alone.
namespace console_device {

inline constexpr const char* kFileName = "console-device.json";

// The stored identity, or a new one written when the file is missing or unusable. A file that
// others may read is refused, as every secret of the folder is.
[[nodiscard]] std::expected<ConsoleIdentity, std::string> loadOrCreate(const std::filesystem::path& folder);

}  // namespace console_device

}  // namespace quil::service
