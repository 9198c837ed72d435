/*
 * Turns bytes from OpenSSL's random generator into text, as lower-case hexadecimal or URL-safe
 * base64. Both generators accept only a return of 1 from RAND_bytes and throw otherwise, so a
 * buffer it failed to fill is never encoded.
 */
#include "app/core/utils/random_id.h"

#include "app/core/error/app_error.h"

#include <openssl/rand.h>

#include <array>

namespace quil {

QString toLowerHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    QString out;
    out.reserve(static_cast<qsizetype>(size * 2));
    for (std::size_t i = 0; i < size; ++i) {
        // The high half goes first, so 0xA7 becomes "a7".
        out += QLatin1Char(kDigits[bytes[i] >> 4]);
        out += QLatin1Char(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

QString randomUrlSafeToken(std::size_t byteCount) {
    // Left uninitialised because RAND_bytes fills the whole buffer before it is read.
    QByteArray bytes(static_cast<qsizetype>(byteCount), Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
        throw StateError(QStringLiteral("secure random source unavailable"));
    }
    // Three bytes become four characters; 16 bytes give 22 once the two padding signs are dropped.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString measurementId() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw StateError(QStringLiteral("secure random source unavailable"));
    }
    return toLowerHex(bytes.data(), bytes.size());
}

}  // namespace quil
