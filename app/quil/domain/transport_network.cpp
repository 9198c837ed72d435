/*
 * Converts between a network kind and its wire name by searching one shared table, so the two
 * directions cannot disagree; `unknown` is the answer when no row matches.
 */
#include "app/quil/domain/transport_network.h"

#include <array>
#include <utility>

namespace quil {
namespace {

constexpr std::array<std::pair<TransportNetwork, const char*>, 5> kNames = {{
    {TransportNetwork::wifi, "wifi"},
    {TransportNetwork::cellular, "cellular"},
    {TransportNetwork::ethernet, "ethernet"},
    {TransportNetwork::other, "other"},
    {TransportNetwork::unknown, "unknown"},
}};

}  // namespace

QString transportNetworkName(TransportNetwork network) {
    for (const auto& [value, name] : kNames) {
        if (value == network) {
            return QString::fromLatin1(name);
        }
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return QStringLiteral("unknown");
}

TransportNetwork transportNetworkFromName(const QString& name) {
    for (const auto& [value, known] : kNames) {
        if (name == QLatin1String(known)) {
            return value;
        }
    }
    return TransportNetwork::unknown;
}

}  // namespace quil
