/*
 * Builds the requirement text for a team and identifier and reads such a text back into its two
 * parts, so the prefixes used to build it and the pattern in `parse` must change together.
 */
#include "tunnel-helper/code_requirement.h"

#include <regex>

namespace quil::helper {
namespace {

constexpr std::string_view kTeamPrefix = "anchor apple generic and certificate leaf[subject.OU] = ";
constexpr std::string_view kIdentifierPrefix = " and identifier ";

}  // namespace

std::string CodeRequirement::text(std::string_view teamId, std::string_view identifier) {
    std::string result(kTeamPrefix);
    // Values go in unescaped and unchecked: an identifier holding a quote gives a text that
    // `parse` rejects.
    result.append("\"").append(teamId).append("\"");
    result.append(kIdentifierPrefix);
    result.append("\"").append(identifier).append("\"");
    return result;
}

std::optional<SignerIdentity> CodeRequirement::parse(std::string_view requirement) {
    static const std::regex pattern(
        R"re(anchor apple generic and certificate leaf\[subject\.OU\] = "([A-Z0-9]{10})" and identifier "([A-Za-z0-9.\-]+)")re");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(requirement.begin(), requirement.end(), match, pattern)) {
        return std::nullopt;
    }
    // Copies both captures, so the result outlives `requirement`; team "ABCDE12345" comes back
    // without its quotes.
    return SignerIdentity{match[1].str(), match[2].str()};
}

bool CodeRequirement::isTeamId(std::string_view teamId) {
    static const std::regex pattern("^[A-Z0-9]{10}$");
    return std::regex_match(teamId.begin(), teamId.end(), pattern);
}

}  // namespace quil::helper
