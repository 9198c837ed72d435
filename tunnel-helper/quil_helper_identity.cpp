#include "tunnel-helper/quil_helper_identity.h"

#include <climits>
#include <cstdlib>

#include "tunnel-helper/code_requirement.h"
#include "tunnel-helper/code_signature.h"
#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/helper_files.h"

namespace quil::helper {

QuilHelperIdentity::QuilHelperIdentity(std::string anchorPem, std::filesystem::path ownExecutable)
    : m_anchorPem(std::move(anchorPem)), m_ownExecutable(std::move(ownExecutable)) {}

std::filesystem::path QuilHelperIdentity::executableUrl() {
    char resolved[PATH_MAX];
    if (::realpath("/proc/self/exe", resolved) == nullptr) {
        throw HelperError(HelperErrorKind::unavailable);
    }
    return resolved;
}

std::string QuilHelperIdentity::requirement(std::string_view identifier) const {
    const auto content = HelperFiles::read(m_ownExecutable);
    const auto signature = HelperFiles::read(signaturePath(m_ownExecutable));
    if (!content || !signature) {
        throw HelperError(HelperErrorKind::unsignedCode);
    }
    const auto signer = CodeSignature::verify(*content, *signature, m_anchorPem);
    if (!signer || !CodeRequirement::isTeamId(signer->teamId)) {
        throw HelperError(HelperErrorKind::unsignedCode);
    }
    return CodeRequirement::text(signer->teamId, identifier);
}

bool QuilHelperIdentity::satisfies(std::string_view content, std::string_view signatureDer,
                                   std::string_view requirement) const {
    const auto wanted = CodeRequirement::parse(requirement);
    if (!wanted) {
        return false;
    }
    const auto signer = CodeSignature::verify(content, signatureDer, m_anchorPem);
    return signer && signer->teamId == wanted->teamId && signer->identifier == wanted->identifier;
}

std::filesystem::path QuilHelperIdentity::signaturePath(const std::filesystem::path& file) {
    auto path = file;
    path += ".sig";
    return path;
}

}  // namespace quil::helper
