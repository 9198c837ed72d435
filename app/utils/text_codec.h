#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quil {

// Text helpers of the subscription layer, where character counts are UTF-16 code units.

// UTF-8 that must be valid as a whole; nullopt for any malformed or overlong sequence.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

// Base64 as subscriptions write it: standard or URL-safe alphabet, percent escapes allowed,
// padding optional. nullopt for anything else.
std::optional<QByteArray> decodeBase64Lenient(const QString& text);

// True when the text holds a character in U+0000..U+001F or U+007F.
bool hasControlCharacter(const QString& text);

// Percent-decodes `text` (UTF-8 escapes, strict); '+' stays '+'. nullopt for a broken escape.
std::optional<QString> percentDecode(const QString& text);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - _ . ! ~ * ' ( )),
// as a URI component.
QString encodeUriComponent(const QString& text);

// The form encoding of query values: unreserved characters (A-Z a-z 0-9 - _ . *) stay, a space
// becomes '+', everything else is percent-encoded.
QString formEncode(const QString& text);

}  // namespace quil
