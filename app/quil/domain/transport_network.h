#pragma once

#include <QString>

namespace quil {

// The kind of network a transport was measured on. The value's name is its wire form: the host
// reports it for the connected path, and transport observations carry it.
enum class TransportNetwork { wifi, cellular, ethernet, other, unknown };

QString transportNetworkName(TransportNetwork network);
// The value named exactly `name`; any other text, the empty one included, is `unknown`.
TransportNetwork transportNetworkFromName(const QString& name);

}  // namespace quil
