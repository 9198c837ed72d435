/*
 * Writes a user's subscription as lines of text, in which marker lines come before the link they
 * describe. One set of credentials is derived per call and handed to the functions that build the
 * links, so the links of a text agree with each other. Positions matter: the picker presentation
 * refers to modes and catalogue links by index, so it relies on the order in which they are
 * written. Nothing is stored between calls.
 */
#include "service/subscription_document.h"

#include "service/api_reply.h"
#include "service/service_codec.h"
#include "service/service_store.h"
#include "service/service_tokens.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quil::service {

namespace {

// The logical modes' catalogue ids, which the app knows them by.
constexpr const char* kSmartId = "6e72df573ad21ef0eda7b1ba9d1c7cae42779caeb12f05ddaf269758338bed2a";
constexpr const char* kDynamicId = "e33010320711b8044c89928dcc4e9248c5fed774b9e0ea999637f544844852f2";
constexpr const char* kFrankfurtVelmorId = "bf1dd54ca1d1c0f3988e3ad5e3fc98c96d71c3af3c5dce5f6f5b6898db42bfd4";

// One mode has two identities: `id` goes into its marker line, `presentationId` into the picker
// presentation. The name ends up as the fragment of its links.
struct LogicalMode {
    const char* id;
    const char* presentationId;
    const char* name;
    const char* description;
    const char* path;
};

// The order is part of the output. The document writes the modes in this order and the
// presentation uses the array index as "profile_index", with the array's size, 3, as the index of
// the direct mode written after them.
const std::array<LogicalMode, 3> kLogicalModes{{
    {kSmartId, "smart", "Smart ⚡", "Российские сайты напрямую, остальное через VPN", "/ws/smart"},
    {kDynamicId, "dynamic", "Dynamic", "Весь трафик через VPN, транспорт выбирается сам", "/ws/dynamic"},
    {kFrankfurtVelmorId, "frankfurt-velmor", "Frankfurt Velmor", "Сервер во Франкфурте с маскировкой Velmor",
     "/ws/frankfurt"},
}};

// The direct mode stays out of the array because it has no WebSocket path and no alternative
// transports; the document writes it separately, after the loop.
constexpr const char* kDirectName = "Frankfurt Direct";
constexpr const char* kDirectDescription = "Прямой Shadowsocks 2022 без маскировки";

// Percent-encodes everything but the unreserved characters, so link parts read back exactly.
std::string encoded(std::string_view text) {
    // Works on bytes, not characters, so UTF-8 text is encoded byte by byte: "Smart ⚡" becomes
    // "Smart%20%E2%9A%A1". Standard base64 needs this too, as its "+", "/" and "=" have meanings
    // of their own in a link.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // A plain char may be negative; the unsigned value keeps the shift and the digit index
        // below within 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            out.push_back(c);
        } else {
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        }
    }
    return out;
}

// Shapes the first 16 bytes of the material into a version 4 UUID. The upper half of byte 6
// becomes 4 and the top two bits of byte 8 become 10, so 0xAB turns into 0x4B and 0xFF into 0xBF.
// The same material gives the same UUID.
std::string uuidFrom(std::string bytes) {
    bytes.resize(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = codec::hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// An X25519 key pair from 32 bytes of key material, both halves in standard base64.
std::pair<std::string, std::string> x25519(const std::string& material) {
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    // The length is fixed at 32, so `material` must hold at least that many bytes. The smart
    // pointer frees the key on the throwing path as well.
    const Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(material.data()), 32),
                  EVP_PKEY_free);
    std::string priv(32, '\0');
    std::string pub(32, '\0');
    // OpenSSL reads these lengths as the room in the buffers, so they must be set before the
    // calls.
    std::size_t privLength = 32;
    std::size_t pubLength = 32;
    if (!key ||
        EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(priv.data()), &privLength) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &pubLength) != 1) {
        // The exception passes through the Credentials constructor and out of
        // subscriptionDocument, so no text is returned with a key missing.
        throw std::runtime_error("cannot derive an X25519 key");
    }
    return {codec::base64(priv), codec::base64(pub)};
}

// One user's key material for every transport, derived from the token key.
struct Credentials {
    std::string uuid;
    std::string ssUserKey;
    // Derived without the user's id, as `obfsPassword` and `awgServerPublicKey` are, so these
    // three are the same for all users.
    std::string ssServerKey;
    std::string hysteriaPassword;
    std::string obfsPassword;
    std::string awgPrivateKey;
    std::string awgServerPublicKey;
    std::string awgPresharedKey;
    std::string awgAddress;
    std::string trojanPassword;

    Credentials(const ServiceTokens& tokens, const UserRecord& user) {
        uuid = uuidFrom(tokens.material("vless-uuid", user.id));
        ssUserKey = codec::base64(tokens.material("ss2022-user", user.id));
        ssServerKey = codec::base64(tokens.material("ss2022-server", ""));
        // 18 bytes give 24 base64url characters without padding. That alphabet needs no escaping,
        // which is why the links use these passwords without encoded().
        hysteriaPassword = codec::base64Url(tokens.material("hysteria2", user.id).substr(0, 18));
        obfsPassword = codec::base64Url(tokens.material("hysteria2-obfs", "").substr(0, 18));
        // The user's link takes the private half of the user's own pair and, below, the public
        // half of the server's; the server's private half is dropped here.
        awgPrivateKey = x25519(tokens.material("amneziawg", user.id)).first;
        awgServerPublicKey = x25519(tokens.material("amneziawg-server", "")).second;
        awgPresharedKey = codec::base64(tokens.material("amneziawg-psk", user.id));
        trojanPassword = codec::base64Url(tokens.material("trojan", user.id).substr(0, 18));
        // 10.8.0.2 on: a private host address of its own per user.
        const long n = user.slot + 1;
        // Spreads n over the last three octets. Slot 300 gives n = 301, so they are 8, 1 and 45;
        // slot 65535 gives n = 65536 and 9, 0 and 0. The mask keeps the second octet within 8 to
        // 71, so addresses differ as long as n stays below 4194304.
        awgAddress = "10." + std::to_string(8 + ((n >> 16) & 0x3F)) + "." + std::to_string((n >> 8) & 0xFF) + "." +
                     std::to_string(n & 0xFF) + "/32";
    }
};

std::string hostPort(const ServiceOrigin& origin, int port) {
    return origin.host + ":" + std::to_string(port);
}

std::string wsLink(const Credentials& credentials, const ServiceOrigin& origin, const LogicalMode& mode) {
    // The port is always written, even 443, unlike in webOrigin. "sni" and "host" take the bare
    // host name.
    return "vless://" + credentials.uuid + "@" + hostPort(origin, origin.port) +
           "?encryption=none&type=ws&security=tls&path=" + encoded(mode.path) + "&sni=" + origin.host +
           "&host=" + origin.host + "&fp=chrome#" + encoded(mode.name);
}

// The four links follow the service's host but not its port: each transport has a fixed port of
// its own. Between modes they differ only in the fragment, which carries the mode's name.
Json alternatives(const Credentials& c, const ServiceOrigin& origin, const std::string& name) {
    const std::string fragment = "#" + encoded(name);
    return Json::array({
        Json{{"id", "ss2022"},
             {"uri", "ss://2022-blake3-aes-256-gcm:" + encoded(c.ssUserKey) + "@" + hostPort(origin, 9444) + fragment}},
        Json{{"id", "hysteria2"},
             {"uri", "hysteria2://" + c.hysteriaPassword + "@" + hostPort(origin, 9445) + "?sni=" + origin.host +
                         "&obfs=salamander&obfs-password=" + c.obfsPassword + fragment}},
        Json{{"id", "vless-xhttp"},
             {"uri", "vless://" + c.uuid + "@" + hostPort(origin, 9446) + "?encryption=none&security=tls&sni=" +
                         origin.host + "&type=xhttp&path=%2Fvaziz-ingress&mode=auto&alpn=h2" + fragment}},
        Json{{"id", "amneziawg"},
             {"uri", "awg://" + encoded(c.awgPrivateKey) + "@" + hostPort(origin, 9447) +
                         "?publickey=" + encoded(c.awgServerPublicKey) + "&address=" + encoded(c.awgAddress) +
                         "&presharedkey=" + encoded(c.awgPresharedKey) +
                         "&mtu=1280&jc=4&jmin=40&jmax=70&s1=15&s2=20&s3=0&s4=0"
                         "&h1=1020325451&h2=3288052141&h3=1766607858&h4=2528465083" + fragment}},
    });
}

// Servers of partners listed beside the service's own, on documentation addresses.
std::vector<std::string> catalogue(const Credentials& c) {
    // The position of a link here is its "link_index" in the presentation, so both marker lines
    // must be made from the same list.
    return {
        "vless://" + c.uuid + "@203.0.113.10:443?encryption=none&type=ws&security=tls&path=%2Fcatalog"
            "&sni=nl.catalog.example.net#" + encoded("🇳🇱 Амстердам"),
        "trojan://" + c.trojanPassword + "@203.0.113.11:443?type=tcp&security=tls&sni=de.catalog.example.net#" +
            encoded("🇩🇪 Берлин"),
        "hysteria2://" + c.hysteriaPassword + "@203.0.113.12:8443?sni=us.catalog.example.net&obfs=salamander"
            "&obfs-password=" + c.obfsPassword + "#" + encoded("🇺🇸 Чикаго"),
        "ss://" + codec::base64Url("chacha20-ietf-poly1305:" + c.trojanPassword) + "@203.0.113.13:8388#" +
            encoded("🇮🇳 Дели"),
    };
}

// The picker's identity of a catalogue link: the link up to its fragment, scheme in lower case,
// one trailing "?" dropped, hashed.
std::string pickerIdentity(std::string link) {
    link = link.substr(0, link.find('#'));
    const auto colon = link.find(':');
    for (std::size_t i = 0; i < colon; ++i) {
        link[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(link[i])));
    }
    if (!link.empty() && link.back() == '?') {
        link.pop_back();
    }
    // The cut applies to the hash alone, so the identity is the prefix followed by 32 hex digits.
    return "external-node-" + codec::hex(codec::sha256(link)).substr(0, 32);
}

std::string presentation(const std::vector<std::string>& links) {
    Json owned = Json::array();
    for (std::size_t i = 0; i < kLogicalModes.size(); ++i) {
        owned.push_back(Json{{"id", kLogicalModes[i].presentationId}, {"profile_index", i}, {"visible", true}});
    }
    owned.push_back(Json{{"id", "frankfurt-direct"}, {"profile_index", kLogicalModes.size()}, {"visible", true}});
    // Made an array explicitly so that an empty list of links is written as [] and not as null.
    Json external = Json::array();
    for (std::size_t i = 0; i < links.size(); ++i) {
        external.push_back(Json{{"id", pickerIdentity(links[i])}, {"link_index", i}, {"visible", true}});
    }
    return codec::base64(Json{{"version", 1}, {"revision", 1}, {"owned", owned}, {"external", external}}.dump());
}

// Compares whole items of the comma-separated list, with case and after trimming spaces, so a
// token ending in "v10" does not count as "v1".
bool announced(std::string_view header, std::string_view token) {
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        if (item == token) {
            return true;
        }
        // The last item has no comma and must empty the header: adding 1 to npos wraps to 0, which
        // would keep the same text and loop forever.
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    }
    return false;
}

}  // namespace

std::string webOrigin(const ServiceOrigin& origin) {
    std::string text = "https://";
    text += origin.host;
    if (origin.port != 443) {
        text += ':';
        text += std::to_string(origin.port);
    }
    return text;
}

SubscriptionCapabilities SubscriptionCapabilities::parse(std::string_view header) {
    // The values are matched to the fields by position. All are bool, so a changed order here or
    // in the struct would still compile and swap capabilities.
    return {announced(header, "quil-mode-description-v1"), announced(header, "quil-velmor-transports-v1"),
            announced(header, "quil-ss2022-mode-id-v1"), announced(header, "quil-external-catalog-v2"),
            announced(header, "quil-picker-presentation-v1")};
}

std::string subscriptionDocument(const ServiceTokens& tokens, const UserRecord& user, const ServiceOrigin& origin,
                                 SubscriptionAddress address, const SubscriptionCapabilities& capabilities) {
    const Credentials credentials(tokens, user);
    std::string text = "# Quil VPN subscription\n";
    for (const auto& mode : kLogicalModes) {
        // The id line of a logical mode is written whatever was announced; only the lines after it
        // depend on capabilities.
        text += std::string("#quil-mode-id: ") + mode.id + "\n";
        if (capabilities.descriptions) {
            // Dumping the text as a JSON string quotes and escapes it, so a description cannot
            // break out of its line.
            text += "#quil-mode-description: " + Json(mode.description).dump() + "\n";
        }
        if (capabilities.transports) {
            text += "#quil-mode-technical: false\n";
            text += "#quil-mode-transports: " + alternatives(credentials, origin, mode.name).dump() + "\n";
        }
        text += wsLink(credentials, origin, mode) + "\n";
    }
    // Unlike the logical modes, the direct one names its id only on request. The id is a hash of a
    // fixed text, so it is the same for all users.
    if (capabilities.ss2022ModeId) {
        text += "#quil-mode-id: " + codec::hex(codec::sha256("quil-stand-in/frankfurt-direct")) + "\n";
    }
    if (capabilities.descriptions) {
        text += "#quil-mode-description: " + Json(kDirectDescription).dump() + "\n";
    }
    // Joins the server key and the user key with a colon and encodes the whole, so the colon
    // becomes "%3A". This link uses the service's own port, as the WebSocket links do.
    text += "ss://2022-blake3-aes-256-gcm:" + encoded(credentials.ssServerKey + ":" + credentials.ssUserKey) + "@" +
            hostPort(origin, origin.port) + "#" + encoded(kDirectName) + "\n";
    // Returns before the catalogue part, so the link address ignores those two capabilities even
    // when they are announced.
    if (address == SubscriptionAddress::link) {
        return text;
    }
    const std::vector<std::string> links = catalogue(credentials);
    if (capabilities.catalogue) {
        text += "#quil-external-catalog-v1: " + codec::base64(Json(links).dump()) + "\n";
    }
    if (capabilities.presentation) {
        // Catalogue entries are listed only if the catalogue line was written above; otherwise
        // their "link_index" would point into a list the client did not get.
        text += "#quil-picker-presentation-v1: " + presentation(capabilities.catalogue ? links : std::vector<std::string>()) + "\n";
    }
    return text;
}

}  // namespace quil::service
