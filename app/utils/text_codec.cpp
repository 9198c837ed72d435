/*
 * Converts text to and from its percent, form and base64 encodings, and measures or writes it as
 * UTF-8. Escape decoding gathers raw bytes first and checks them as UTF-8 at the end, so one
 * character may be spread over several escapes. Encoding walks the same UTF-8 byte stream twice,
 * once to measure and once to write into a buffer of exactly that size, so both passes must
 * classify every byte alike. Text that holds nothing to decode or encode skips the conversion.
 */
#include "app/utils/text_codec.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace quil {

namespace {

// Takes either letter case; -1 marks a non-digit, which decodeEscapes tests as a negative value.
int hexValue(char16_t u) {
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

std::optional<QString> decodeUtf8Strict(QByteArrayView bytes) {
    // Stateless makes a sequence cut off at the end of the input an error; otherwise the decoder
    // would hold it back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() gives a lazy result, and the conversion runs as it is assigned to a QString. That
    // must come before hasError() is asked.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// Percent escapes (and with `plusIsSpace`, '+' for a space) decoded to bytes, the rest taken as
// its UTF-8, and the bytes read back as strict UTF-8.
std::optional<QString> decodeEscapes(QStringView text, bool plusIsSpace) {
    // Every code unit gives at most three bytes.
    QByteArray bytes(text.size() * 3, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    bool ascii = true;
    const qsizetype size = text.size();
    qsizetype i = 0;
    const auto put = [&out, &ascii](unsigned char byte) {
        ascii = ascii && byte < 0x80;
        *out++ = byte;
    };
    while (i < size) {
        const char16_t c = text[i].unicode();
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2 and i = 0, so 0 + 2 >= 2
            // refuses it.
            if (i + 2 >= size) {
                return std::nullopt;
            }
            const int hi = hexValue(text[i + 1].unicode());
            const int lo = hexValue(text[i + 2].unicode());
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            // "%C3%A9" puts 12 * 16 + 3 = 0xC3 and then 0xA9, which read back together as one
            // character, é.
            put(static_cast<unsigned char>(hi * 16 + lo));
            i += 3;
        } else if (c == '+' && plusIsSpace) {
            put(' ');
            ++i;
        } else {
            // The run up to the next escape, surrogate pairs kept whole.
            qsizetype end = i + 1;
            // A run goes to the encoder in one piece because a surrogate pair passed unit by unit
            // would come out as two '?'.
            while (end < size && text[end].unicode() != '%' && !(plusIsSpace && text[end].unicode() == '+')) {
                ++end;
            }
            forEachUtf8Byte(text.sliced(i, end - i), put);
            i = end;
        }
    }
    const auto length = static_cast<qsizetype>(out - reinterpret_cast<unsigned char*>(bytes.data()));
    // Bytes below 0x80 mean the same in Latin-1 and UTF-8 and can't be malformed, so the strict
    // decoder is needed only for the rest.
    if (ascii) {
        return QString::fromLatin1(bytes.constData(), length);
    }
    return decodeUtf8Strict(QByteArrayView(bytes.constData(), length));
}

bool needsDecoding(QStringView text, bool plusIsSpace) {
    for (const QChar c : text) {
        if (c.unicode() == '%' || (plusIsSpace && c.unicode() == '+')) {
            return true;
        }
    }
    return false;
}

// Which ASCII characters an encoding leaves as they are.
using KeptSet = std::array<bool, 128>;

// `marks` must be ASCII, since each character is used as an index into 128 entries.
constexpr KeptSet keptSet(const char* marks) {
    KeptSet kept{};
    for (int c = 0; c < 128; ++c) {
        kept[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }
    for (const char* m = marks; *m != '\0'; ++m) {
        kept[static_cast<unsigned char>(*m)] = true;
    }
    return kept;
}

constexpr KeptSet kUriComponentKept = keptSet("-_.!~*'()");
constexpr KeptSet kFormKept = keptSet("-_.*");

// The length of the encoded text, or nullopt when the text needs no escape at all.
std::optional<qsizetype> encodedLength(QStringView text, const KeptSet& kept, bool spaceAsPlus) {
    // With the form set, "é b" counts 6 for the two bytes of é, 1 for the space and 1 for b: the 8
    // characters of "%C3%A9+b".
    qsizetype length = 0;
    bool changed = false;
    forEachUtf8Byte(text, [&](unsigned char byte) {
        if (byte < 0x80 && kept[byte]) {
            length += 1;
        } else if (byte == ' ' && spaceAsPlus) {
            // A space as '+' keeps the length but still counts as a change; without the flag, "a
            // b" would be returned with its space.
            length += 1;
            changed = true;
        } else {
            length += 3;
            changed = true;
        }
    });
    return changed ? std::optional(length) : std::nullopt;
}

// Writes without a bounds check: `out` must have room for what encodedLength gives for the same
// text, set and space rule.
void writeEncoded(QChar* out, QStringView text, const KeptSet& kept, bool spaceAsPlus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    forEachUtf8Byte(text, [&](unsigned char byte) {
        if (byte < 0x80 && kept[byte]) {
            *out++ = QLatin1Char(static_cast<char>(byte));
        } else if (byte == ' ' && spaceAsPlus) {
            *out++ = QLatin1Char('+');
        } else {
            *out++ = QLatin1Char('%');
            *out++ = QLatin1Char(kHex[byte >> 4]);
            *out++ = QLatin1Char(kHex[byte & 0x0f]);
        }
    });
}

QString percentEncode(const QString& text, const KeptSet& kept, bool spaceAsPlus) {
    const auto length = encodedLength(text, kept, spaceAsPlus);
    if (!length) {
        return text;
    }
    QString out(*length, Qt::Uninitialized);
    writeEncoded(out.data(), text, kept, spaceAsPlus);
    return out;
}

}  // namespace

// The explicit view picks the overload above; passing `bytes` itself would make this function call
// itself without end.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
    return decodeUtf8Strict(QByteArrayView(bytes));
}

std::optional<QString> percentDecode(const QString& text) {
    if (!needsDecoding(text, false)) {
        return text;
    }
    return decodeEscapes(text, false);
}

std::optional<QString> percentDecode(QStringView text) {
    if (!needsDecoding(text, false)) {
        return text.toString();
    }
    return decodeEscapes(text, false);
}

// '+' and escapes are handled in one pass, so an escaped plus survives: "a+b%2Bc" becomes "a b+c".
// Without a '%', replacing '+' is all there is to do.
std::optional<QString> formDecode(QStringView text) {
    if (!needsDecoding(text, false)) {
        QString plain = text.toString();
        plain.replace(QLatin1Char('+'), QLatin1Char(' '));
        return plain;
    }
    return decodeEscapes(text, true);
}

std::optional<QByteArray> decodeBase64Lenient(QStringView text) {
    // Escapes are decoded first; text without any is read as it is, uncopied.
    std::optional<QString> unescaped;
    // '+' is a base64 digit here, so it must not be read as a space.
    if (needsDecoding(text, false)) {
        unescaped = decodeEscapes(text, false);
        if (!unescaped) {
            return std::nullopt;
        }
    }
    // The view may point into `unescaped`, which therefore has to live as long as `decoded`.
    const QStringView decoded = unescaped ? QStringView(*unescaped) : text;
    // Each character to its standard-alphabet form, or 0 where it is no base64 at all.
    static constexpr std::array<char, 128> kStandard = [] {
        std::array<char, 128> table{};
        for (int c = 0; c < 128; ++c) {
            const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/' || c == '=';
            table[c] = kept ? static_cast<char>(c) : c == '-' ? '+' : c == '_' ? '/' : '\0';
        }
        return table;
    }();
    QByteArray ascii(decoded.size(), Qt::Uninitialized);
    char* out = ascii.data();
    for (const QChar c : decoded) {
        const char16_t u = c.unicode();
        const char mapped = u < 128 ? kStandard[u] : '\0';
        if (mapped == '\0') {
            return std::nullopt;
        }
        *out++ = mapped;
    }
    const qsizetype firstPad = ascii.indexOf('=');
    const qsizetype body = firstPad < 0 ? ascii.size() : firstPad;
    // Once padding starts, nothing but padding may follow.
    for (qsizetype i = body; i < ascii.size(); ++i) {
        if (ascii[i] != '=') {
            return std::nullopt;
        }
    }
    // One character left over after groups of four carries 6 bits, too few for a byte. Up to two
    // '=' are accepted, whether or not their number fits the body.
    if (body % 4 == 1 || ascii.size() - body > 2) {
        return std::nullopt;
    }
    // Padding is rebuilt from the body alone, so "QQ", "QQ=" and "QQ==" all reach the decoder as
    // "QQ==" and give "A".
    ascii.truncate(body);
    while (ascii.size() % 4 != 0) {
        ascii.append('=');
    }
    auto result = QByteArray::fromBase64Encoding(std::move(ascii), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        return std::nullopt;
    }
    return std::move(*result);
}

bool hasControlCharacter(QStringView text) {
    for (const QChar c : text) {
        if (c.unicode() <= 0x1f || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

QString encodeUriComponent(const QString& text) {
    return percentEncode(text, kUriComponentKept, false);
}

QString formEncode(const QString& text) {
    return percentEncode(text, kFormKept, true);
}

void appendFormEncoded(QString& out, QStringView text) {
    // Most keys and values need no escape: those are found by a plain scan and copied whole.
    const bool plain = std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() < 0x80 && kFormKept[c.unicode()];
    });
    if (plain) {
        out.append(text);
        return;
    }
    const auto length = encodedLength(text, kFormKept, true);
    if (!length) {
        out += text;
        return;
    }
    // Existing content of `out` stays in front. On this path `text` must not view into `out`,
    // because the resize may move its buffer.
    const qsizetype at = out.size();
    out.resize(at + *length);
    writeEncoded(out.data() + at, text, kFormKept, true);
}

qsizetype utf8Length(QStringView text) {
    const char16_t* units = text.utf16();
    const qsizetype size = text.size();
    // Starts at one byte per code unit, and the loop adds only the extra ones: é adds 1 for two
    // bytes, € adds 2 for three.
    qsizetype length = size;
    qsizetype i = 0;
    while (i < size) {
        // Four ASCII code units at a time: each is one byte, already counted.
        if (i + 4 <= size) {
            std::uint64_t four;
            // memcpy reads the units without an alignment requirement. The mask covers the bits
            // from 0x80 up in each 16-bit unit, so a zero result means that all four are ASCII, in
            // either byte order.
            std::memcpy(&four, units + i, sizeof four);
            if ((four & 0xff80ff80ff80ff80ull) == 0) {
                i += 4;
                continue;
            }
        }
        const char16_t u = units[i];
        if (u >= 0x800) {
            if (QChar::isHighSurrogate(u) && i + 1 < size && QChar::isLowSurrogate(units[i + 1])) {
                length += 2;  // four bytes for the two units
                ++i;
            } else if (!QChar::isSurrogate(u)) {
                length += 2;
            }
            // A lone surrogate is written as '?', one byte.
        } else if (u >= 0x80) {
            length += 1;
        }
        ++i;
    }
    return length;
}

void appendUtf8(std::string& out, QStringView text) {
    forEachUtf8Byte(text, [&out](unsigned char byte) { out.push_back(static_cast<char>(byte)); });
}

}  // namespace quil
