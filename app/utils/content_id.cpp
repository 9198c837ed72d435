#include "app/utils/content_id.h"

#include "app/utils/text_codec.h"

#include <openssl/evp.h>

#include <QByteArray>

#include <memory>
#include <stdexcept>

namespace quil {

namespace {

QString sha256HexOf(std::initializer_list<std::string_view> pieces) {
    // The digest is fetched once and each thread keeps its context: looking the digest up by
    // name and making a context on every call costs about as much as hashing a link.
    static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                      &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    bool done = kSha256 != nullptr && context && EVP_DigestInit_ex2(context.get(), kSha256, nullptr) == 1;
    for (const std::string_view piece : pieces) {
        done = done && EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1;
    }
    if (!done || EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    QString hex(static_cast<qsizetype>(size) * 2, Qt::Uninitialized);
    QChar* out = hex.data();
    for (unsigned int i = 0; i < size; ++i) {
        *out++ = QLatin1Char(kHex[digest[i] >> 4]);
        *out++ = QLatin1Char(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace

QString sha256Hex(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return sha256HexOf({std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))});
}

QString compactJson(const nlohmann::ordered_json& value) {
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict));
}

QString contentId(const nlohmann::ordered_json& value) {
    return sha256Hex(compactJson(value));
}

void CompactJsonArray::separate() {
    if (m_text.size() > 1) {
        m_text.push_back(',');
    }
}

CompactJsonArray& CompactJsonArray::text(QStringView value) {
    separate();
    // Room for the worst case (every code unit a six-character escape), written through a
    // pointer and cut to size after.
    const std::size_t start = m_text.size();
    m_text.resize(start + 2 + static_cast<std::size_t>(value.size()) * 6);
    char* out = m_text.data() + start;
    *out++ = '"';
    // The escapes the JSON library writes: the two-character ones where they exist, \u00xx for
    // the other control characters; everything else (U+007F and non-ASCII included) as it is.
    static constexpr char kHex[] = "0123456789abcdef";
    forEachUtf8Byte(value, [&out](unsigned char byte) {
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            *out++ = static_cast<char>(byte);
            return;
        }
        *out++ = '\\';
        switch (byte) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = kHex[(byte >> 4) & 0x0f];
                *out++ = kHex[byte & 0x0f];
        }
    });
    *out++ = '"';
    m_text.resize(static_cast<std::size_t>(out - m_text.data()));
    return *this;
}

CompactJsonArray& CompactJsonArray::integer(long long value) {
    separate();
    m_text += std::to_string(value);
    return *this;
}

CompactJsonArray& CompactJsonArray::boolean(bool value) {
    separate();
    m_text += value ? "true" : "false";
    return *this;
}

CompactJsonArray& CompactJsonArray::array(const CompactJsonArray& value) {
    separate();
    m_text += value.json();
    return *this;
}

std::string CompactJsonArray::json() const {
    return m_text + "]";
}

QString contentId(const CompactJsonArray& value) {
    // The closing bracket is hashed after the open text rather than appended to a copy of it.
    return sha256HexOf({value.m_text, "]"});
}

}  // namespace quil
