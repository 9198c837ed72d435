#pragma once

#include <string>
#include <string_view>

namespace quil::service {

class ServiceTokens;
struct UserRecord;

// Where the service is reached; the modes' links name it.
struct ServiceOrigin {
    std::string host;
    int port = 443;
};

// "https://host:port" as links name the service; the port is left out when it is 443.
std::string webOrigin(const ServiceOrigin& origin);

// What a subscription request announced in "X-Quil-Capabilities".
struct SubscriptionCapabilities {
    bool descriptions = false;  // "quil-mode-description-v1"
    bool transports = false;    // "quil-velmor-transports-v1"
    bool ss2022ModeId = false;  // "quil-ss2022-mode-id-v1"
    bool catalogue = false;     // "quil-external-catalog-v2"
    bool presentation = false;  // "quil-picker-presentation-v1"

    static SubscriptionCapabilities parse(std::string_view header);
};

// The three addresses a subscription is fetched from. Only the two profile endpoints carry the
// catalogue and the picker presentation.
enum class SubscriptionAddress { accessProfile, appProfile, link };

// A user's subscription text: the Smart, Dynamic and Frankfurt-Velmor logical modes on VLESS
// over WebSocket and TLS at the service's own host and port, each with its four alternative
// transports, a technical Shadowsocks 2022 mode, and (from the profile endpoints) a catalogue of
// further servers with the picker's presentation. Credentials are derived per user from the
// token key, so the text is the same on every fetch and after a restart; the host and port are
// those of the running service. Marker lines appear only for the capabilities announced.
std::string subscriptionDocument(const ServiceTokens& tokens, const UserRecord& user, const ServiceOrigin& origin,
                                 SubscriptionAddress address, const SubscriptionCapabilities& capabilities);

}  // namespace quil::service
