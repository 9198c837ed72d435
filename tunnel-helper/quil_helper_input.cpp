#include "tunnel-helper/quil_helper_input.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tunnel-helper/helper_error.h"

namespace quil::helper {
namespace {

constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::array<std::string_view, 6> kRefusedKeys = {"log",     "experimental", "extensions",
                                                          "plugins", "plugin",       "include"};
constexpr std::array<std::string_view, 3> kPathTransports = {"ws", "http", "xhttp"};

[[noreturn]] void refuse() {
    throw HelperError(HelperErrorKind::invalidRequest);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Lower case as the core reads keys: its decoder matches member names case-insensitively and
// also folds the long s (U+017F) to "s" and the Kelvin sign (U+212A) to "k", so "pluginſ"
// would reach it as "plugins". Folding the same way keeps such spellings from slipping past.
std::string foldKey(std::string_view key) {
    std::string folded;
    folded.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto byte = static_cast<unsigned char>(key[i]);
        if (byte == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
            folded.push_back('s');
            i += 1;
        } else if (byte == 0xE2 && i + 2 < key.size() &&
                   static_cast<unsigned char>(key[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(key[i + 2]) == 0xAA) {
            folded.push_back('k');
            i += 2;
        } else if (byte >= 'A' && byte <= 'Z') {
            folded.push_back(static_cast<char>(byte - 'A' + 'a'));
        } else {
            folded.push_back(static_cast<char>(byte));
        }
    }
    return folded;
}

// A well-formed certificate is one PEM certificate that decodes as X.509, with nothing after
// it but white space: the worker trusts exactly this text as the client's identity.
bool isOneCertificate(std::string_view certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())), &BIO_free);
    if (!bio) {
        return false;
    }
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!x509) {
        return false;
    }
    char byte = 0;
    while (BIO_read(bio.get(), &byte, 1) == 1) {
        if (byte != ' ' && byte != '\t' && byte != '\r' && byte != '\n') {
            return false;
        }
    }
    return true;
}

// Nesting beyond the policy's depth is refused without building the document, so a megabyte
// of brackets costs a scan rather than a tree. A container at the deepest refused depth is the
// (kMaxDepth + 2)-th open bracket; only texts that the walk would refuse (or the parser reject)
// stop here.
bool nestsTooDeep(std::string_view text) {
    int open = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++open > QuilHelperInput::kMaxDepth + 1) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --open;
        }
    }
    return false;
}

bool mayCarryPath(const nlohmann::json& object, const nlohmann::json& path) {
    if (!path.is_string()) {
        return false;
    }
    const auto& text = path.get_ref<const std::string&>();
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
        return false;
    }
    const auto type = object.find("type");
    if (type == object.end() || !type->is_string()) {
        return false;
    }
    // The core would also read "Type" or "TYPE" as the type, the last one winning; an object
    // that spells it twice could pass here as "ws" and run as something else.
    int typeSpellings = 0;
    for (const auto& item : object.items()) {
        typeSpellings += foldKey(item.key()) == "type" ? 1 : 0;
    }
    if (typeSpellings != 1) {
        return false;
    }
    const auto& transport = type->get_ref<const std::string&>();
    return std::find(kPathTransports.begin(), kPathTransports.end(), transport) !=
           kPathTransports.end();
}

}  // namespace

void QuilHelperInput::validate(std::string_view certificate, std::string_view config) {
    if (certificate.size() > kMaxCertificateBytes || !certificate.starts_with(kCertificateBegin) ||
        certificate.find("PRIVATE") != std::string_view::npos || !isOneCertificate(certificate)) {
        refuse();
    }
    if (config.empty() || config.size() > kMaxConfigBytes) {
        refuse();
    }
    if (nestsTooDeep(config)) {
        refuse();
    }
    const auto document = nlohmann::json::parse(config);
    if (!document.is_object()) {
        refuse();
    }
    validateValue(document, 0);
}

void QuilHelperInput::validateValue(const nlohmann::json& value, int depth) {
    if (depth > kMaxDepth) {
        refuse();
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            const auto folded = foldKey(key);
            if (std::find(kRefusedKeys.begin(), kRefusedKeys.end(), folded) != kRefusedKeys.end()) {
                refuse();
            }
            if (folded == "path") {
                if (!mayCarryPath(value, member)) {
                    refuse();
                }
            } else if (endsWith(folded, "_path") || endsWith(folded, "_file") || folded == "file") {
                refuse();
            }
            validateValue(member, depth + 1);
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            validateValue(element, depth + 1);
        }
    }
}

}  // namespace quil::helper
