#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quil::test {

// The service's release policy of the desktop build, publishing `version` (build code 100) and
// demanding at least the build `minSupported`; its notes read "Что нового в " + version.
inline nlohmann::ordered_json releasePolicyDocument(const std::string& version, int minSupported = 50) {
    return {{"schema", 1},
            {"release",
             {{"platform", "macos"},
              {"package", "local.tarsen.quilvpn"},
              {"published", true},
              {"code", 100},
              {"version", version},
              {"notes", "Что нового в " + version},
              {"min_supported_code", minSupported}}}};
}

}  // namespace quil::test
