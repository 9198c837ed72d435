/*
 * Turns 16 bytes from OpenSSL's generator into dashed UUID text, and checks text for that same
 * shape.
 */
#include "tunnel-helper/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace quil::helper {

std::string Uuid::random() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    // The high nibble becomes the version, 4, and the low one stays random: 0x9C becomes 0x4C.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes precede these bytes, which puts them at text positions 8, 13, 18 and 23, where
        // isValid expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

bool Uuid::isValid(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    // Only the layout is checked; version and variant digits may be any hexadecimal digit.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) {
            return false;
        }
    }
    return true;
}

}  // namespace quil::helper
