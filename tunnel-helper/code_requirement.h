#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tunnel-helper/code_signature.h"

namespace quil::helper {

// The requirement text a peer's signature must meet: signed by the given team with the given
// identifier, through the helper's trusted anchor ("anchor apple generic" keeps the platform's
// wording; here it names that anchor).
class CodeRequirement {
public:
    static std::string text(std::string_view teamId, std::string_view identifier);
    // The team and identifier of a text in exactly the form `text` builds; none otherwise.
    static std::optional<SignerIdentity> parse(std::string_view requirement);
    // Whether a team id has the form the helper accepts: ten upper-case letters or digits.
    static bool isTeamId(std::string_view teamId);
};

}  // namespace quil::helper
