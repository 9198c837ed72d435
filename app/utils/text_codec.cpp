#include "app/utils/text_codec.h"

#include <QStringDecoder>

#include <cstring>

namespace quil {

namespace {

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

QString percentEncode(const QString& text, const char* keep, bool spaceAsPlus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    QString out;
    const QByteArray utf8 = text.toUtf8();
    for (const char ch : utf8) {
        const auto byte = static_cast<unsigned char>(ch);
        const bool alnum = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9');
        if (alnum || (byte < 0x80 && byte != 0 && std::strchr(keep, byte) != nullptr)) {
            out += QLatin1Char(static_cast<char>(byte));
        } else if (byte == ' ' && spaceAsPlus) {
            out += QLatin1Char('+');
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(kHex[byte >> 4]);
            out += QLatin1Char(kHex[byte & 0x0f]);
        }
    }
    return out;
}

}  // namespace

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

std::optional<QString> percentDecode(const QString& text) {
    if (!text.contains(QLatin1Char('%'))) {
        return text;
    }
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('%')) {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            bytes.append(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            bytes.append(QString(c).toUtf8());
        }
    }
    return decodeUtf8Strict(bytes);
}

std::optional<QByteArray> decodeBase64Lenient(const QString& text) {
    auto decoded = percentDecode(text);
    if (!decoded) {
        return std::nullopt;
    }
    QByteArray ascii;
    for (const QChar c : *decoded) {
        const char16_t u = c.unicode();
        if (u == '-') {
            ascii.append('+');
        } else if (u == '_') {
            ascii.append('/');
        } else if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                   u == '+' || u == '/' || u == '=') {
            ascii.append(static_cast<char>(u));
        } else {
            return std::nullopt;
        }
    }
    const qsizetype firstPad = ascii.indexOf('=');
    const qsizetype body = firstPad < 0 ? ascii.size() : firstPad;
    for (qsizetype i = body; i < ascii.size(); ++i) {
        if (ascii[i] != '=') {
            return std::nullopt;
        }
    }
    if (body % 4 == 1 || ascii.size() - body > 2) {
        return std::nullopt;
    }
    ascii.truncate(body);
    while (ascii.size() % 4 != 0) {
        ascii.append('=');
    }
    auto result = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        return std::nullopt;
    }
    return *result;
}

bool hasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() <= 0x1f || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

QString encodeUriComponent(const QString& text) {
    return percentEncode(text, "-_.!~*'()", false);
}

QString formEncode(const QString& text) {
    return percentEncode(text, "-_.*", true);
}

}  // namespace quil
