#pragma once

#include "app/core/platform/method_channel.h"
#include "app/core/time/clock.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace quil {

// A few sanitised facts about the machine for the problem report, asked of the host's native
// side. Keys: "platform", "connection_type", "device_status" and "network_status" always; the
// native values ("device_model", "manufacturer", "os_version", "cpu_count", "physical_memory_mb",
// "battery_percent", "low_power_mode", "os_arch", "battery_state") only when the reply carried an
// acceptable one.
using DeviceSnapshot = nlohmann::ordered_json;

// Gathers the snapshot over one method channel within a time limit. An immutable value; the
// channel's messenger and scheduler must outlive every `collect`.
class DeviceSnapshotCollector {
public:
    static constexpr const char* kChannel = "local.tarsen.quilvpn/device-diagnostics";
    static constexpr const char* kMethod = "diagnosticSnapshot";
    static constexpr Duration kTimeout = std::chrono::milliseconds(1400);
    // The wire name the service files reports under; the real system shows in "os_version".
    static constexpr const char* kPlatform = "macos";

    DeviceSnapshotCollector(MethodChannel channel, Duration timeout)
        : m_channel(std::move(channel)), m_timeout(timeout) {}

    // Never fails: a missing handler, a time-out, an error or a malformed reply shows only in
    // "device_status" and "network_status".
    QCoro::Task<DeviceSnapshot> collect() const;

private:
    MethodChannel m_channel;
    Duration m_timeout;
};

// The native reply's value of `key` as the snapshot keeps it (texts trimmed), or none when the
// key is not a native key or the value fails its check. The host's native side answers only
// what passes here.
std::optional<nlohmann::ordered_json> acceptedNativeValue(std::string_view key,
                                                          const nlohmann::ordered_json& value);

// The snapshot over the installed native side's device-diagnostics channel, within 1400 ms.
// Without an installed native side it is the snapshot of a host without the handler.
QCoro::Task<DeviceSnapshot> collectDeviceSnapshot();

}  // namespace quil
