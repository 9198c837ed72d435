/*
 * Turns bytes into random ids, hex, base64, digests and UTC time text, and measures, trims and
 * cuts UTF-8 text. The encoders build on each other: an id is hex over random bytes, and the URL
 * form rewrites the padded base64. The four text functions walk their input through nextCodePoint,
 * which checks one sequence and moves the caller's position. Each has its own answer to bytes that
 * are not UTF-8: -1, the text unchanged, or an empty string. Nothing is kept between calls.
 */
#include "service/service_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace quil::service::codec {

namespace {

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Decodes one UTF-8 sequence at `at`; answers the code point and moves `at`, or -1.
long nextCodePoint(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    int length = 0;
    long point = 0;
    // The lowest value that needs this many bytes. A smaller result is an overlong form: C0 80
    // decodes to 0, below 0x80.
    long smallest = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07, smallest = 0x10000;
    } else {
        return -1;
    }
    // A sequence cut short by the end of the text is refused before its absent bytes are read.
    if (at + length > text.size()) {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return -1;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 =
        // 0xE9.
        point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (point < smallest || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
        return -1;
    }
    // A refused sequence leaves `at` where it was, so a caller must stop at -1 or it would loop on
    // the same byte.
    at += length;
    return point;
}

bool isBlank(long point) {
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
           point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000 || point == 0xFEFF;
}

}  // namespace

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return bytes;
}

std::string randomId() {
    return hex(randomBytes(16));
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // A plain char may be negative; without the cast, the shift would give a negative index
        // for bytes from 0x80 up.
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(kDigits[value >> 4]);
        text.push_back(kDigits[value & 0x0F]);
    }
    return text;
}

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends: 16 bytes need 4 * 6 + 1 = 25. The returned length leaves the NUL out.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(out.data(), bytesOf(bytes), static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
}

std::string base64Url(std::string_view bytes) {
    std::string text = base64(bytes);
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

std::string sha256(std::string_view bytes) {
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(bytesOf(bytes), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
    // Sized for the longest digest OpenSSL has; HMAC reports the real length, 32 for SHA-256, and
    // the rest is cut off below.
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytesOf(message), message.size(),
             reinterpret_cast<unsigned char*>(digest.data()), &length) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    digest.resize(length);
    return digest;
}

bool sameSecret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both, so the sizes must match first.
    // Timing hides the contents, not the length.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

long codePoints(std::string_view text) {
    long count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        if (nextCodePoint(text, at) < 0) {
            return -1;
        }
    }
    return count;
}

std::string trimUnicode(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last code point that is not blank
    bool seenText = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const long point = nextCodePoint(text, at);
        // One bad sequence anywhere gives back the whole text untrimmed, so a later UTF-8 check
        // still sees the original bytes.
        if (point < 0) {
            return std::string(text);
        }
        // Blanks inside the text stay, because `end` moves on at each later non-blank: " a b "
        // gives begin 1, end 4 and "a b".
        if (!isBlank(point)) {
            if (!seenText) {
                begin = start;
                seenText = true;
            }
            end = at;
        }
    }
    return seenText ? std::string(text.substr(begin, end - begin)) : std::string();
}

long utf16Units(std::string_view text) {
    long units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const long point = nextCodePoint(text, at);
        if (point < 0) {
            return -1;
        }
        // Code points above U+FFFF take a surrogate pair in UTF-16.
        units += point > 0xFFFF ? 2 : 1;
    }
    return units;
}

std::string cutUtf16(std::string_view text, std::size_t units) {
    std::size_t used = 0;
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const long point = nextCodePoint(text, at);
        if (point < 0) {
            return std::string();
        }
        used += point > 0xFFFF ? 2 : 1;
        // `end` still marks the last code point that fitted. With a limit of 2, "a" followed by
        // U+1F600 reaches 3 units, so just "a" is kept.
        if (used > units) {
            break;
        }
        end = at;
    }
    return std::string(text.substr(0, end));
}

std::string isoTime(long long millisSinceEpoch) {
    using namespace std::chrono;
    const sys_time<milliseconds> time{milliseconds(millisSinceEpoch)};
    // Floor rounds towards the past, so the time of day is not negative before 1970: -1 gives
    // 1969-12-31T23:59:59.999Z.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

}  // namespace quil::service::codec
