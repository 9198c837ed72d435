/*
 * Chains the two optional-returning decoders of the codec, so that a failure of either yields the
 * input.
 */
#include "app/utils/safe_base64.h"

#include "app/utils/text_codec.h"

namespace quil {

QString safeDecodeBase64(const QString& text) {
    const auto bytes = decodeBase64Lenient(text);
    if (!bytes) {
        return text;
    }
    return decodeUtf8Strict(*bytes).value_or(text);
}

}  // namespace quil
