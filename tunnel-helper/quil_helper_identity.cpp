/*
 * Turns the helper's own signature into a requirement text and holds other signed files to it.
 * requirement() verifies the own executable against the anchor and combines the signer's team id
 * with the caller's identifier; the two satisfies methods verify a file against the same anchor
 * and leave the comparison to meets(). No result is cached, so each call to requirement() reads
 * and verifies the executable again.
 */
#include "tunnel-helper/quil_helper_identity.h"

#include <fcntl.h>

#include <climits>
#include <cstdlib>

#include "tunnel-helper/code_requirement.h"
#include "tunnel-helper/code_signature.h"
#include "tunnel-helper/helper_error.h"
#include "tunnel-helper/helper_files.h"
#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

QuilHelperIdentity::QuilHelperIdentity(std::string anchorPem, std::filesystem::path ownExecutable)
    : m_anchorPem(std::move(anchorPem)), m_ownExecutable(std::move(ownExecutable)) {}

std::filesystem::path QuilHelperIdentity::executableUrl() {
    char resolved[PATH_MAX];
    // The kernel's link names the running program whatever argv[0] or the working directory says.
    if (::realpath("/proc/self/exe", resolved) == nullptr) {
        throw HelperError(HelperErrorKind::unavailable);
    }
    return resolved;
}

std::string QuilHelperIdentity::requirement(std::string_view identifier) const {
    // Read through a descriptor in pieces: the helper's own executable is large and this runs
    // for every client.
    UniqueFd content(::open(m_ownExecutable.c_str(), O_RDONLY | O_CLOEXEC));
    const auto signature = HelperFiles::read(signaturePath(m_ownExecutable));
    if (!content.valid() || !signature) {
        throw HelperError(HelperErrorKind::unsignedCode);
    }
    const auto signer = CodeSignature::verifyDescriptor(content.get(), *signature, m_anchorPem);
    // The team id becomes part of the requirement text, so its form is checked before the text is
    // built.
    if (!signer || !CodeRequirement::isTeamId(signer->teamId)) {
        throw HelperError(HelperErrorKind::unsignedCode);
    }
    return CodeRequirement::text(signer->teamId, identifier);
}

bool QuilHelperIdentity::satisfies(std::string_view content, std::string_view signatureDer,
                                   std::string_view requirement) const {
    return meets(CodeSignature::verify(content, signatureDer, m_anchorPem), requirement);
}

bool QuilHelperIdentity::satisfiesDescriptor(int contentFd, std::string_view signatureDer,
                                             std::string_view requirement) const {
    return meets(CodeSignature::verifyDescriptor(contentFd, signatureDer, m_anchorPem),
                 requirement);
}

bool QuilHelperIdentity::meets(const std::optional<SignerIdentity>& signer,
                               std::string_view requirement) const {
    const auto wanted = CodeRequirement::parse(requirement);
    // Identifiers must match whole: a signer "local.tarsen.quilvpn" fails a requirement for
    // "local.tarsen.quilvpn.core" even within one team.
    return wanted && signer && signer->teamId == wanted->teamId &&
           signer->identifier == wanted->identifier;
}

std::filesystem::path QuilHelperIdentity::signaturePath(const std::filesystem::path& file) {
    auto path = file;
    // Appends to the file name where /= would add a path component: "libnimbrel-core.so" gives
    // "libnimbrel-core.so.sig".
    path += ".sig";
    return path;
}

}  // namespace quil::helper
