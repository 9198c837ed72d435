#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quil::service {

// Byte and text conversions of the service's identifiers, tokens and key material.
namespace codec {

// Bytes from the operating system's secure random source; throws when it fails.
std::string randomBytes(std::size_t count);
// 32 lower-case hex digits from 16 random bytes: user, invitation and observation ids.
std::string randomId();

std::string hex(std::string_view bytes);
// Standard alphabet with padding.
std::string base64(std::string_view bytes);
// URL-safe alphabet without padding.
std::string base64Url(std::string_view bytes);

std::string sha256(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view message);
// Compares in time independent of where the texts differ.
bool sameSecret(std::string_view a, std::string_view b);

// Strict UTF-8; answers the number of code points, or -1 when the bytes are not UTF-8.
long codePoints(std::string_view text);
// Trims the white space that the app trims (ASCII space and controls, U+0085, U+00A0, U+FEFF
// and the other Unicode spaces), so a name the app accepts is stored the way it shows it.
std::string trimUnicode(std::string_view text);

// The length of strict UTF-8 text in UTF-16 code units (the app's character count), or -1.
long utf16Units(std::string_view text);
// The longest head of the text that takes at most `units` UTF-16 code units and ends on a code
// point boundary. Text that is not UTF-8 gives the empty text.
std::string cutUtf16(std::string_view text, std::size_t units);

// ISO 8601 in UTC with milliseconds: "2026-03-01T10:00:00.000Z".
std::string isoTime(long long millisSinceEpoch);

}  // namespace codec

}  // namespace quil::service
