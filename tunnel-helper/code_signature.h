#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace quil::helper {

// Who signed a file: the signing certificate's organisational unit (the team) and common name
// (the signing identifier).
struct SignerIdentity {
    std::string teamId;
    std::string identifier;
};

// The code identity of this build: a detached CMS signature (the file's ".sig" sibling, DER)
// made by a certificate that chains to one trusted anchor. It stands in for the platform's code
// signing; it proves who signed the bytes, not how they were built.
class CodeSignature {
public:
    // The signer of `content`, or none when the signature is malformed, does not cover these
    // exact bytes, has other than one signer, or does not chain to `anchorPem`.
    static std::optional<SignerIdentity> verify(std::string_view content,
                                                std::string_view signatureDer,
                                                std::string_view anchorPem);
    // The same for the content of an open file, read from its current offset to its end in
    // small pieces, so a large file never sits in memory whole.
    static std::optional<SignerIdentity> verifyDescriptor(int contentFd,
                                                          std::string_view signatureDer,
                                                          std::string_view anchorPem);

private:
    static std::optional<SignerIdentity> verifyBio(BIO* content, std::string_view signatureDer,
                                                   std::string_view anchorPem);
};

}  // namespace quil::helper
