#pragma once

#include <QStringView>

namespace quil {

// Shapes of the fixed-form parts of proxy links, checked character by character: every check
// takes the whole text (so a trailing line break never passes) and knows only ASCII.

// 8-4-4-4-12 hexadecimal digits of either case, as a VLESS user id is written.
bool isUuidText(QStringView text);

// Hexadecimal digits of either case, `minLength` to `maxLength` of them.
bool isHexText(QStringView text, qsizetype minLength, qsizetype maxLength);

// A Reality public key: exactly 43 characters of the URL-safe base64 alphabet.
bool isRealityPublicKey(QStringView text);

}  // namespace quil
