#pragma once

#include <nlohmann/json.hpp>

namespace quil {

// The option document as the cores must see it: an IPv4-only tunnel resolves both DNS routes as
// IPv4 only, whatever strategies are stored, so no lookup waits on an address it cannot reach.
nlohmann::ordered_json effectiveDnsOptions(const nlohmann::ordered_json& options);

}  // namespace quil
