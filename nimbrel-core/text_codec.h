#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// Small text conversions that share links and key material need. Every decoder answers
// nothing on malformed input instead of guessing, so a bad link is refused as a whole.
class TextCodec {
public:
    // Decodes %XX escapes; a lone or malformed escape is refused. "+" stays "+" because
    // share links use it literally (base64 keys and passwords), not as a space.
    [[nodiscard]] static std::optional<std::string> percentDecode(std::string_view text);

    // Standard or URL-safe alphabet, padding optional, no whitespace.
    [[nodiscard]] static std::optional<std::string> base64Decode(std::string_view text);

    [[nodiscard]] static std::string base64Encode(std::string_view bytes);

    // True when the bytes are well-formed UTF-8 without control characters other than
    // tab, line feed and carriage return.
    [[nodiscard]] static bool isCleanUtf8(std::string_view text);

    [[nodiscard]] static std::string_view trim(std::string_view text);

    // The deepest bracket nesting of a JSON text, strings skipped. Checked before parsing,
    // because deep documents would exhaust the stack of the recursive JSON writer.
    [[nodiscard]] static int jsonNesting(std::string_view json);
};

}  // namespace nimbrel
