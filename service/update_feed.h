#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quil::service {

class ServiceLog;
class ServiceServer;

// The update feed below "/support/app-updates/<folder>/": the appcast "macos-appcast.xml" in the
// updater's format, offering the release the release policy publishes for the platform the
// package was built for, and beside it the package the build made and its detached signature
// ("<package>.sig"). Only the app's default folder is served.
namespace update_feed {

inline constexpr const char* kFolder = "4d7f0b3e9a12c6f85e0d4b7a31c9f26e8b05d1a7c43f9e60";

// What the feed serves, read once at start.
struct Package {
    std::string name;
    std::string platform;
    std::string archive;
    std::string signature;
};

// "update-feed" beside the running program's folder, where the build puts the package.
std::filesystem::path defaultFolder();
// The package named by the build in `folder`, with its signature; none when either is missing.
std::optional<Package> load(const std::filesystem::path& folder);
// The appcast offering `package` as the published release.
std::string appcast(const Package& package);
// Serves `package`; without one the feed's paths stay unknown (404) and the log says why.
void addRoutes(ServiceServer& server, std::optional<Package> package, ServiceLog& log);

}  // namespace update_feed

}  // namespace quil::service
