#pragma once

#include <QString>

namespace quil {

// A generated WARP account and its WireGuard configuration (the configuration message's JSON
// text). The token and the configuration are secrets: never logged or shown.
struct WarpConfigResult {
    QString accessToken;
    QString accountId;
    QString log;
    QString wireguardConfig;

    friend bool operator==(const WarpConfigResult&, const WarpConfigResult&) = default;
};

}  // namespace quil
