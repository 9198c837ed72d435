#include "app/core/utils/random_password.h"

#include "app/core/error/app_error.h"

#include <openssl/rand.h>

#include <array>
#include <string_view>

namespace quil {

namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The largest multiple of the alphabet's size that fits a byte; bytes at or above it are drawn
// again, so every character stays equally likely.
constexpr unsigned kAcceptBelow = 256 - 256 % kAlphabet.size();

}  // namespace

std::string generateRandomPassword(std::size_t length) {
    std::string out;
    out.reserve(length);
    std::array<unsigned char, 64> bytes{};
    while (out.size() < length) {
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            throw StateError(QStringLiteral("secure random source unavailable"));
        }
        for (unsigned char byte : bytes) {
            if (byte < kAcceptBelow && out.size() < length) {
                out.push_back(kAlphabet[byte % kAlphabet.size()]);
            }
        }
    }
    return out;
}

}  // namespace quil
