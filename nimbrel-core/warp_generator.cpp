/*
 * Builds a WARP account from locally generated keys and random identifiers, without any network
 * access. OpenSSL supplies the X25519 keys and random bytes, which become base64 and hex text.
 * generate() makes every random part first and fills the account once they have all succeeded, so
 * a caller gets a complete account or an error.
 */
#include "nimbrel-core/warp_generator.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "nimbrel-core/text_codec.h"

namespace nimbrel {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Base64 of the private and public halves of a new X25519 key.
std::expected<std::pair<std::string, std::string>, std::string> x25519Pair() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key)
        return std::unexpected("cannot make a key pair");
    std::array<unsigned char, 32> privateKey{};
    std::array<unsigned char, 32> publicKey{};
    // In and out values: the buffer's capacity going in, the bytes written coming out. X25519
    // halves are 32 bytes, which encode to 44 base64 characters.
    std::size_t privateLength = privateKey.size();
    std::size_t publicLength = publicKey.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), privateKey.data(), &privateLength) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &publicLength) != 1) {
        return std::unexpected("cannot read the key pair");
    }
    auto encode = [](const auto& bytes, std::size_t length) {
        return TextCodec::base64Encode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), length));
    };
    return std::pair{encode(privateKey, privateLength), encode(publicKey, publicLength)};
}

// Two digits per byte, high half first: 0x3a becomes "3a", and 16 bytes give 32 digits.
std::expected<std::string, std::string> randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        return std::unexpected("no random bytes");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

}  // namespace

std::expected<WarpAccountData, std::string> WarpGenerator::generate(const WarpRequest& request) {
    auto own = x25519Pair();
    auto peer = x25519Pair();
    auto accountId = randomHex(16);
    auto token = randomHex(32);
    auto clientId = randomHex(3);
    // Checked together before any is dereferenced. A failed random id or token fails the call even
    // when the request brings its own.
    if (!own || !peer || !accountId || !token || !clientId) {
        return std::unexpected("cannot make WARP keys");
    }
    WarpAccountData account;
    // Id and token are reused as a pair; if either is empty, both are replaced, so a given id is
    // never joined to a new token.
    const bool reuse = !request.accountId.empty() && !request.accessToken.empty();
    account.accountId = reuse ? request.accountId : *accountId;
    account.accessToken = reuse ? request.accessToken : *token;
    account.log = "stand-in core: WARP account made locally; no service was contacted";
    // The two keys come from different pairs: our private half and the peer's public half. The
    // other halves are discarded on return.
    account.privateKey = own->first;
    account.peerPublicKey = peer->second;
    account.localAddressIpv4 = "172.16.0.2/32";
    account.localAddressIpv6 = "fd01:db8:1111::2/128";
    account.clientId = *clientId;
    return account;
}

}  // namespace nimbrel
