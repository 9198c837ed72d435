#pragma once

#include <QString>

#include <cstddef>

namespace quil {

// A fresh 32-character lower-case hexadecimal identifier from 16 bytes of the system's
// cryptographically secure random source. Throws StateError when that source fails; it never
// falls back to a weaker one.
QString measurementId();

// `byteCount` bytes of the system's cryptographically secure random source in URL-safe base64
// without padding (24 bytes give 32 characters). Throws StateError when that source fails.
QString randomUrlSafeToken(std::size_t byteCount);

// Lower-case hexadecimal form of `bytes`, two digits per byte.
QString toLowerHex(const unsigned char* bytes, std::size_t size);

}  // namespace quil
