/*
 * Asks the native side once for facts about the device and keeps only the values that pass the
 * rule for their key. `collect` starts from cautious defaults, `applyReply` walks the rule tables
 * and stores what `acceptedNativeValue` lets through, and a value that fails is dropped without an
 * error. Time-outs, missing handlers and other standard exceptions end in a snapshot rather than
 * reaching the caller, so the status fields are where a failure shows.
 */
#include "app/quil/data/device_snapshot.h"

#include "app/core/error/app_error.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/utils/validators.h"
#include "app/utils/text_codec.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

struct TextRule {
    std::string_view key;
    qsizetype maxLength;  // UTF-16 code units, counted before trimming
};

struct IntegerRule {
    std::string_view key;
    std::int64_t min;
    std::int64_t max;
};

struct ChoiceRule {
    std::string_view key;
    std::initializer_list<std::string_view> values;
};

constexpr std::array kTextRules = {TextRule{"device_model", 120}, TextRule{"manufacturer", 80},
                                   TextRule{"os_version", 80}};

// Both bounds are inclusive: a battery at 0 or 100 is kept and 101 is dropped, as is a processor
// count of 0.
constexpr std::array kIntegerRules = {IntegerRule{"cpu_count", 1, 4096},
                                      IntegerRule{"physical_memory_mb", 1, 16'777'216},
                                      IntegerRule{"battery_percent", 0, 100}};

// "network_status" also admits the words that `collect` writes itself when the call fails.
const std::array kChoiceRules = {
    ChoiceRule{"os_arch", {"arm64", "arm", "x86_64", "x86", "unknown"}},
    ChoiceRule{"battery_state", {"charging", "full", "discharging", "not_charging", "unknown"}},
    ChoiceRule{"connection_type", {"wifi", "cellular", "ethernet", "unknown"}},
    ChoiceRule{"network_status",
               {"available", "offline", "unknown", "timeout", "unavailable", "unsupported"}}};

constexpr std::string_view kLowPowerMode = "low_power_mode";

// The length limit applies to the text as received: with a limit of 120, 118 letters and 3
// trailing spaces make 121 units and are refused, though the trimmed text would fit.
std::optional<Json> acceptedText(const Json& value, qsizetype maxLength) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& bytes = value.get_ref<const std::string&>();
    // A JSON string value can hold bytes that are not UTF-8, and a later `dump` would throw on
    // them, so they are refused here.
    const auto text = decodeUtf8Strict(QByteArray::fromStdString(bytes));
    if (!text || text->size() > maxLength || hasControlCharacter(*text)) {
        return std::nullopt;
    }
    const QString trimmed = trimUnicode(*text);
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return Json(trimmed.toStdString());
}

// CBOR keeps integers apart from reals, so 50.0 arrives as a real and is refused.
std::optional<Json> acceptedInteger(const Json& value, std::int64_t min, std::int64_t max) {
    // The unsigned test comes first because `is_number_integer` is true for unsigned values too,
    // and reading one above the signed range as int64 would turn it negative. A negative `min` is
    // raised to 0 for the comparison; `max` must not be negative, as the cast would make it huge.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number >= static_cast<std::uint64_t>(std::max<std::int64_t>(min, 0)) &&
            number <= static_cast<std::uint64_t>(max)) {
            return Json(static_cast<std::int64_t>(number));
        }
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= min && number <= max) {
            return Json(number);
        }
    }
    return std::nullopt;
}

std::optional<Json> acceptedChoice(const Json& value,
                                   std::initializer_list<std::string_view> values) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    // The match is exact, with no trimming or case folding: "wifi" passes and "WiFi" does not.
    if (std::find(values.begin(), values.end(), text) == values.end()) {
        return std::nullopt;
    }
    return value;
}

// Copies the reply's acceptable values into the snapshot, in the order the report reads them.
void applyReply(const Json& reply, DeviceSnapshot& snapshot) {
    // A missing or refused value leaves the snapshot's entry alone, so an unlisted
    // "network_status" keeps the default "unavailable".
    const auto keep = [&](std::string_view key) {
        const std::string name(key);
        const auto found = reply.find(name);
        if (found == reply.end()) {
            return;
        }
        if (auto value = acceptedNativeValue(key, *found)) {
            snapshot[name] = std::move(*value);
        }
    };
    for (const auto& rule : kTextRules) {
        keep(rule.key);
    }
    // Model and system version are both needed for "available"; a manufacturer alone changes
    // nothing.
    if (snapshot.contains("device_model") && snapshot.contains("os_version")) {
        snapshot["device_status"] = "available";
    }
    for (const auto& rule : kIntegerRules) {
        keep(rule.key);
    }
    keep(kLowPowerMode);
    for (const auto& rule : kChoiceRules) {
        keep(rule.key);
    }
    // A link type means nothing while the network is not usable.
    if (snapshot["network_status"] != "available") {
        // Runs after all the choices are stored, since it weighs one against another: "wifi" with
        // "offline" ends as "unknown".
        snapshot["connection_type"] = "unknown";
    }
}

}  // namespace

// A key listed in no table is refused whatever its value, so a new native field needs a rule here
// before it can enter a snapshot.
std::optional<Json> acceptedNativeValue(std::string_view key, const Json& value) {
    for (const auto& rule : kTextRules) {
        if (rule.key == key) {
            return acceptedText(value, rule.maxLength);
        }
    }
    for (const auto& rule : kIntegerRules) {
        if (rule.key == key) {
            return acceptedInteger(value, rule.min, rule.max);
        }
    }
    for (const auto& rule : kChoiceRules) {
        if (rule.key == key) {
            return acceptedChoice(value, rule.values);
        }
    }
    // Only a real boolean counts; 0 or 1 is refused.
    if (key == kLowPowerMode && value.is_boolean()) {
        return value;
    }
    return std::nullopt;
}

QCoro::Task<DeviceSnapshot> DeviceSnapshotCollector::collect() const {
    // These defaults are what the caller gets if the reply is not a map.
    DeviceSnapshot snapshot = {{"platform", kPlatform},
                               {"connection_type", "unknown"},
                               {"device_status", "unavailable"},
                               {"network_status", "unavailable"}};
    // The copy keeps the call's channel valid should this collector go away while it waits.
    const MethodChannel channel = m_channel;
    try {
        const Json reply =
            co_await channel.invoke(QString::fromLatin1(kMethod), nullptr, m_timeout);
        if (reply.is_object()) {
            applyReply(reply, snapshot);
        }
    } catch (const TimeoutException&) {
        // Only the network entry changes; "device_status" stays "unavailable". This handler and
        // the next must precede the general one, which would otherwise catch their exceptions
        // first.
        snapshot["network_status"] = "timeout";
    } catch (const MissingHandlerException&) {
        snapshot["device_status"] = "unsupported";
        snapshot["network_status"] = "unsupported";
    } catch (const std::exception& error) {
        // A platform error or a broken reply leaves the snapshot as it stood.
        Logger::get(QStringLiteral("DeviceSnapshotCollector"))
            .warning(QStringLiteral("device snapshot call failed: ") +
                     QString::fromUtf8(error.what()));
    }
    co_return snapshot;
}

QCoro::Task<DeviceSnapshot> collectDeviceSnapshot() {
    BinaryMessenger* messenger = installedNativeMessenger();
    // Without a messenger no channel can be made, and the result equals that of a native side with
    // no handler.
    if (messenger == nullptr) {
        co_return DeviceSnapshot{{"platform", DeviceSnapshotCollector::kPlatform},
                                 {"connection_type", "unknown"},
                                 {"device_status", "unsupported"},
                                 {"network_status", "unsupported"}};
    }
    const DeviceSnapshotCollector collector(
        MethodChannel(QString::fromLatin1(DeviceSnapshotCollector::kChannel), *messenger),
        DeviceSnapshotCollector::kTimeout);
    // Awaited here rather than handed on as a task, so the local collector lives until its call
    // has finished.
    co_return co_await collector.collect();
}

}  // namespace quil
