#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>
#include <string>

namespace quil {

// Text helpers of the subscription layer, where character counts are UTF-16 code units.
//
// Wherever text becomes UTF-8 here, it does so as QString::toUtf8 does: a surrogate without its
// partner becomes '?'.

// UTF-8 that must be valid as a whole; nullopt for any malformed or overlong sequence.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

// Base64 as subscriptions write it: standard or URL-safe alphabet, percent escapes allowed,
// padding optional. nullopt for anything else.
std::optional<QByteArray> decodeBase64Lenient(QStringView text);

// True when the text holds a character in U+0000..U+001F or U+007F.
bool hasControlCharacter(QStringView text);

// Percent-decodes `text` (UTF-8 escapes, strict); '+' stays '+'. nullopt for a broken escape.
std::optional<QString> percentDecode(const QString& text);
std::optional<QString> percentDecode(QStringView text);

// The form decoding of query keys and values: '+' is a space, then percent-decoding.
std::optional<QString> formDecode(QStringView text);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - _ . ! ~ * ' ( )),
// as a URI component.
QString encodeUriComponent(const QString& text);

// The form encoding of query values: unreserved characters (A-Z a-z 0-9 - _ . *) stay, a space
// becomes '+', everything else is percent-encoded.
QString formEncode(const QString& text);
void appendFormEncoded(QString& out, QStringView text);

// The length of the text in UTF-8, without converting it.
qsizetype utf8Length(QStringView text);

// Calls `put` with each UTF-8 byte of the text, as QString::toUtf8 would give them, without
// making the bytes.
template <typename Put>
inline void forEachUtf8Byte(QStringView text, Put&& put) {
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char32_t u = text[i].unicode();
        if (u < 0x80) {
            put(static_cast<unsigned char>(u));
        } else if (u < 0x800) {
            put(static_cast<unsigned char>(0xC0 | (u >> 6)));
            put(static_cast<unsigned char>(0x80 | (u & 0x3F)));
        } else if (QChar::isHighSurrogate(u) && i + 1 < size && text[i + 1].isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(static_cast<char16_t>(u), text[i + 1].unicode());
            ++i;
            put(static_cast<unsigned char>(0xF0 | (code >> 18)));
            put(static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | (code & 0x3F)));
        } else if (QChar::isSurrogate(u)) {
            put(static_cast<unsigned char>('?'));
        } else {
            put(static_cast<unsigned char>(0xE0 | (u >> 12)));
            put(static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | (u & 0x3F)));
        }
    }
}

// Appends the text's UTF-8 to `out`.
void appendUtf8(std::string& out, QStringView text);

}  // namespace quil
