#include "app/utils/content_id.h"

#include "app/core/utils/random_id.h"

#include <openssl/sha.h>

namespace quil {

QString sha256Hex(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(utf8.constData()), static_cast<size_t>(utf8.size()),
           digest);
    return toLowerHex(digest, sizeof digest);
}

QString compactJson(const nlohmann::ordered_json& value) {
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict));
}

QString contentId(const nlohmann::ordered_json& value) {
    return sha256Hex(compactJson(value));
}

}  // namespace quil
