#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel-helper/code_signature.h"

namespace quil::helper {

// The helper's code identity: its own executable, the requirement a peer must meet, and the
// check of a signed file against such a requirement. The team is never configured; it is read
// from the helper's own signature each time, so only code of the same team is admitted.
class QuilHelperIdentity {
public:
    static constexpr const char* kClientIdentifier = "local.tarsen.quilvpn";
    static constexpr const char* kCoreIdentifier = "local.tarsen.quilvpn.core";

    // `ownExecutable` is the file whose signature names the team (the running executable in
    // production, a signed stand-in in tests).
    QuilHelperIdentity(std::string anchorPem, std::filesystem::path ownExecutable);

    // The running executable with symbolic links resolved; throws HelperError(unavailable).
    static std::filesystem::path executableUrl();

    // Throws HelperError(unsignedCode) when the own signature does not verify or its team id is
    // not ten upper-case letters or digits.
    std::string requirement(std::string_view identifier) const;

    // Whether `content`, signed by `signatureDer`, meets a requirement text built above.
    bool satisfies(std::string_view content, std::string_view signatureDer,
                   std::string_view requirement) const;
    // The same for the content of an open file, read from its offset to its end.
    bool satisfiesDescriptor(int contentFd, std::string_view signatureDer,
                             std::string_view requirement) const;

    // The signature of a file is its ".sig" sibling.
    static std::filesystem::path signaturePath(const std::filesystem::path& file);

private:
    bool meets(const std::optional<SignerIdentity>& signer, std::string_view requirement) const;

    std::string m_anchorPem;
    std::filesystem::path m_ownExecutable;
};

}  // namespace quil::helper
