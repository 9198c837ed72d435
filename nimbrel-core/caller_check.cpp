#include "nimbrel-core/caller_check.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace nimbrel {
namespace {

std::array<unsigned char, 32> digestOf(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

}  // namespace

CallerCheck::CallerCheck(std::string_view secret) : m_open(secret.empty()) {
    if (!m_open)
        m_digest = digestOf(secret);
}

grpc::Status CallerCheck::admit(const grpc::ServerContextBase& context) const {
    if (m_open)
        return grpc::Status::OK;
    const grpc::Status refused(grpc::StatusCode::UNAUTHENTICATED, "the call is not authorized");
    const auto& metadata = context.client_metadata();
    const auto [first, last] =
        metadata.equal_range(grpc::string_ref(kMetadataKey.data(), kMetadataKey.size()));
    // Exactly one credential: a second one would leave it open which of them was meant.
    if (first == last || std::next(first) != last)
        return refused;
    const std::string_view value(first->second.data(), first->second.size());
    if (!value.starts_with(kScheme))
        return refused;
    // Digests of equal length, compared in constant time: neither the secret's bytes nor its
    // length show in how long a refusal takes.
    const auto offered = digestOf(value.substr(kScheme.size()));
    if (::CRYPTO_memcmp(offered.data(), m_digest.data(), m_digest.size()) != 0)
        return refused;
    return grpc::Status::OK;
}

}  // namespace nimbrel
