#pragma once

#include <expected>
#include <string>

#include "nimbrel-core/core_types.h"

namespace nimbrel {

// Makes a WARP-shaped WireGuard account without contacting any service: a fresh X25519 key
// pair made here, a locally made peer key, fixed private tunnel addresses, and the account id
// and token the caller already holds (new random ones otherwise). The log says it is local.
class WarpGenerator {
public:
    [[nodiscard]] static std::expected<WarpAccountData, std::string> generate(
        const WarpRequest& request);
};

}  // namespace nimbrel
