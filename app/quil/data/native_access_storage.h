#pragma once

#include "app/core/app_info/app_info_entity.h"
#include "app/core/platform/method_channel.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace quil {

// The app's side of "local.tarsen.quilvpn/access", where the host's native side keeps the access
// record (the platform's keychain; a private file on Linux) and knows the device's model. A
// stateless adapter: "load" answers exactly what "save" last stored. The support client reads
// the record through the same `load`. The channel's messenger and scheduler must outlive every
// call.
class NativeAccessStorage {
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/access";
    static constexpr qsizetype kMostRecordLength = 16'384;
    static constexpr int kMostModelLength = 120;
    // The platform the service files this installation under; the real system is not sent.
    static constexpr auto kPlatform = "macos";
    // A native side that keeps the app waiting longer than this is treated as failed.
    static constexpr Duration kCallLimit = std::chrono::seconds(10);

    // Enough for `load` and `save`; `device` also needs the installed app's identity.
    explicit NativeAccessStorage(MethodChannel channel) : m_channel(std::move(channel)) {}
    NativeAccessStorage(MethodChannel channel, const AppInfoEntity& app)
        : m_channel(std::move(channel)), m_version(app.version + QLatin1Char('+') + app.buildNumber) {}

    // The stored record, or none when nothing is stored. Throws FormatException "Invalid access
    // record" for a text over 16384 characters or one that is not JSON, TypeError for JSON that is
    // not an object; the channel's own failures pass through.
    QCoro::Task<std::optional<nlohmann::ordered_json>> load() const;
    // Stores the record as its JSON text; completes once the native side has answered.
    QCoro::Task<void> save(nlohmann::ordered_json record) const;
    // {"platform": "macos", "model": the native side's model, "version": version "+" build}.
    // Throws FormatException "Device model unavailable" when the answer has no model of 1 to 120
    // characters.
    QCoro::Task<nlohmann::ordered_json> device() const;

private:
    MethodChannel m_channel;
    std::optional<QString> m_version;
};

}  // namespace quil
