/*
 * Runs the device snapshot collector against a scripted native host and a fake clock, and compares
 * the resulting JSON with what the app should keep. A test scripts the host's answer first, starts
 * the collection, then drains or advances the clock and reads the future. The table covers replies
 * and failures that come at once; the timer tests cover both sides of the time limit. The expected
 * full snapshot is built from the same full reply the host sends, so a change to that reply moves
 * both sides of the comparison.
 */
#include "app/quil/data/device_snapshot.h"

#include "app/core/platform/native_messenger.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeNativeHost;

const QString kChannel = QString::fromLatin1(DeviceSnapshotCollector::kChannel);
const QString kMethod = QString::fromLatin1(DeviceSnapshotCollector::kMethod);

// Key order is the report's business, not the snapshot's: compare as plain maps.
nlohmann::json unordered(const Json& value) {
    // ordered_json compares its keys in sequence, while plain json sorts them, so the round trip
    // through text removes the order. dump() throws on text that is not valid UTF-8, so a broken
    // string left in a snapshot would also fail the test here.
    return nlohmann::json::parse(value.dump());
}

std::string repeat(const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

// A reply that passes every check; cases change one thing in it.
Json fullReply() {
    return {{"device_model", "MacBookPro18,3"}, {"manufacturer", "Apple Inc."},
            {"os_version", "macOS 14.4"},       {"cpu_count", 8},
            {"physical_memory_mb", 16384},      {"battery_percent", 64},
            {"low_power_mode", false},          {"os_arch", "arm64"},
            {"battery_state", "discharging"},   {"connection_type", "wifi"},
            {"network_status", "available"}};
}

Json withValue(const char* key, Json value) {
    Json reply = fullReply();
    // An existing key is overwritten in place; a key the reply lacks, such as serial_number, is
    // added.
    reply[key] = std::move(value);
    return reply;
}

Json without(const char* key) {
    Json reply = fullReply();
    reply.erase(key);
    return reply;
}

// The snapshot of `fullReply`, as the app keeps it.
Json fullSnapshot() {
    // The reply carries neither of the two keys set here: the collector adds the platform and
    // judges the device status itself.
    Json snapshot = fullReply();
    snapshot["platform"] = "macos";
    snapshot["device_status"] = "available";
    return snapshot;
}

Json snapshotWith(const char* key, Json value) {
    Json snapshot = fullSnapshot();
    snapshot[key] = std::move(value);
    return snapshot;
}

// For cases where one bad value changes several keys, as when being offline also resets the link
// type.
Json patched(const Json& changes) {
    Json snapshot = fullSnapshot();
    for (const auto& [key, value] : changes.items()) {
        snapshot[key] = value;
    }
    return snapshot;
}

// The status is a parameter because it depends on the dropped key: losing device_model or
// os_version makes the device unavailable, while losing the manufacturer, for example, leaves it
// available.
Json snapshotWithout(const char* key, const char* status = "available") {
    Json snapshot = fullSnapshot();
    snapshot.erase(key);
    snapshot["device_status"] = status;
    return snapshot;
}

// What remains when no usable reply came: none of the reply's device values, but still a link
// type, which falls back to unknown.
Json statusOnly(const char* device, const char* network) {
    return {{"platform", "macos"},
            {"connection_type", "unknown"},
            {"device_status", device},
            {"network_status", network}};
}

// One row of the table: the script prepares a host made for that row, and expected is the whole
// snapshot, so an extra key fails as surely as a missing one.
struct SnapshotCase {
    const char* name;
    std::function<void(FakeNativeHost&)> script;
    Json expected;
};

void answers(FakeNativeHost& host, Json reply) {
    host.answer(kChannel, kMethod, std::move(reply));
}

class DeviceSnapshotTest : public ::testing::Test {
protected:
    SharedFuture<DeviceSnapshot> start() {
        // The collector is a temporary that is gone when this statement ends, while the collection
        // may still wait for its reply or time-out; a pending collection must not reach back into
        // it. Script the host before calling this.
        return test::startTask(DeviceSnapshotCollector(MethodChannel(kChannel, host, clock),
                                                       DeviceSnapshotCollector::kTimeout)
                                   .collect());
    }

    // Declared before the host, which is built with the clock and is destroyed before it.
    FakeClock clock;
    FakeNativeHost host{clock};
};

TEST_F(DeviceSnapshotTest, KeepsOnlyValuesThatPassTheirChecks) {
    // 1 + 118 + 1 = 120 characters, so the text is at the limit before trimming and is stored with
    // 118.
    const std::string model120 = " " + std::string(118, 'M') + " ";
    // Each one is 4 bytes in UTF-8, so 60 of them are 240 bytes but 120 units: a limit counted in
    // bytes would wrongly drop them.
    const std::string clef = "\xF0\x9D\x84\x9E";            // one character, two UTF-16 code units
    const std::string cyrillic80 = repeat("\xD1\x8F", 80);  // 80 code units, 160 bytes
    // Rows change one thing in a good reply, often on either side of a limit: a model of 120 units
    // passes and 121 fails. A bad value costs its own key and leaves the others, except that a
    // missing model or system version also makes the device unavailable, and the link type needs a
    // network that is available. A reply that is not an object is refused as a whole, even a list
    // holding a good one.
    const std::vector<SnapshotCase> cases = {
        {"a full reply is kept whole", [](auto& h) { answers(h, fullReply()); }, fullSnapshot()},
        {"a model of 121 characters is dropped and the device stays unavailable",
         [](auto& h) { answers(h, withValue("device_model", std::string(121, 'M'))); },
         snapshotWithout("device_model", "unavailable")},
        {"a model of 120 characters with spaces around is stored trimmed",
         [&](auto& h) { answers(h, withValue("device_model", model120)); },
         snapshotWith("device_model", std::string(118, 'M'))},
        {"lengths are UTF-16 code units: 60 two-unit characters fit in 120",
         [&](auto& h) { answers(h, withValue("device_model", repeat(clef, 60))); },
         snapshotWith("device_model", repeat(clef, 60))},
        {"61 two-unit characters are 122 units and are dropped",
         [&](auto& h) { answers(h, withValue("device_model", repeat(clef, 61))); },
         snapshotWithout("device_model", "unavailable")},
        {"80 Cyrillic letters are 80 units, not 160 bytes",
         [&](auto& h) { answers(h, withValue("manufacturer", cyrillic80)); },
         snapshotWith("manufacturer", cyrillic80)},
        {"a model with a tab inside is dropped",
         [](auto& h) { answers(h, withValue("device_model", "Mac\tBook")); },
         snapshotWithout("device_model", "unavailable")},
        {"a model with a line feed inside is dropped",
         [](auto& h) { answers(h, withValue("device_model", "Mac\nBook")); },
         snapshotWithout("device_model", "unavailable")},
        {"a system version with DEL is dropped",
         [](auto& h) { answers(h, withValue("os_version", "macOS\x7f")); },
         snapshotWithout("os_version", "unavailable")},
        {"a manufacturer of blanks only is dropped, the device stays available",
         [](auto& h) { answers(h, withValue("manufacturer", " \xEF\xBB\xBF ")); },
         snapshotWithout("manufacturer")},
        {"a text that is not valid UTF-8 is dropped",
         [](auto& h) { answers(h, withValue("manufacturer", "Appl\xC3")); },
         snapshotWithout("manufacturer")},
        {"a model given as a number is dropped",
         [](auto& h) { answers(h, withValue("device_model", 42)); },
         snapshotWithout("device_model", "unavailable")},
        {"without a system version the device is unavailable",
         [](auto& h) { answers(h, without("os_version")); },
         snapshotWithout("os_version", "unavailable")},
        {"Wi-Fi while offline has no link type",
         [](auto& h) { answers(h, withValue("network_status", "offline")); },
         patched({{"network_status", "offline"}, {"connection_type", "unknown"}})},
        {"a link type without a network status is unknown",
         [](auto& h) { answers(h, without("network_status")); },
         patched({{"network_status", "unavailable"}, {"connection_type", "unknown"}})},
        {"a cpu count of 0 is dropped", [](auto& h) { answers(h, withValue("cpu_count", 0)); },
         snapshotWithout("cpu_count")},
        {"a cpu count of 4096 is kept", [](auto& h) { answers(h, withValue("cpu_count", 4096)); },
         snapshotWith("cpu_count", 4096)},
        {"a memory size past 16777216 is dropped",
         [](auto& h) { answers(h, withValue("physical_memory_mb", 16'777'217)); },
         snapshotWithout("physical_memory_mb")},
        {"a battery of 101 is dropped",
         [](auto& h) { answers(h, withValue("battery_percent", 101)); },
         snapshotWithout("battery_percent")},
        {"a battery of -1 is dropped",
         [](auto& h) { answers(h, withValue("battery_percent", -1)); },
         snapshotWithout("battery_percent")},
        {"a battery given as 50.0 is not an integer",
         [](auto& h) { answers(h, withValue("battery_percent", 50.0)); },
         snapshotWithout("battery_percent")},
        {"a battery of 0 is kept", [](auto& h) { answers(h, withValue("battery_percent", 0)); },
         snapshotWith("battery_percent", 0)},
        {"a low power mode given as text is dropped",
         [](auto& h) { answers(h, withValue("low_power_mode", "true")); },
         snapshotWithout("low_power_mode")},
        {"an architecture of ppc is dropped",
         [](auto& h) { answers(h, withValue("os_arch", "ppc")); }, snapshotWithout("os_arch")},
        {"a battery state outside the list is dropped",
         [](auto& h) { answers(h, withValue("battery_state", "Charging")); },
         snapshotWithout("battery_state")},
        {"keys the app does not know are not copied",
         [](auto& h) { answers(h, withValue("serial_number", "C02XK0AAJGH5")); }, fullSnapshot()},
        {"no handler leaves nothing but the platform and the link type",
         [](auto& h) { h.leaveUnhandled(kChannel, kMethod); },
         statusOnly("unsupported", "unsupported")},
        {"a platform error leaves both unavailable",
         [](auto& h) { h.fail(kChannel, kMethod, PlatformException(QStringLiteral("EIO"))); },
         statusOnly("unavailable", "unavailable")},
        {"a list reply leaves both unavailable",
         [](auto& h) { answers(h, Json::array({fullReply()})); },
         statusOnly("unavailable", "unavailable")},
        {"a text reply leaves both unavailable", [](auto& h) { answers(h, "macOS 14"); },
         statusOnly("unavailable", "unavailable")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for every row keeps the call count below to this row's single call.
        FakeNativeHost native(clock);
        c.script(native);
        auto future =
            test::startTask(DeviceSnapshotCollector(MethodChannel(kChannel, native, clock),
                                                    DeviceSnapshotCollector::kTimeout)
                                .collect());
        // Runs the work that is already due without moving the time on, so a row must finish on
        // its reply and not on the time-out.
        FakeClock::drain();
        // result() needs a finished future, so a row that is not ready ends the whole test here;
        // the trace names the row.
        ASSERT_TRUE(future.isReady());
        EXPECT_EQ(unordered(future.result()), unordered(c.expected));
        const auto calls = native.calls(kChannel, kMethod);
        // One request per collection: neither a failure nor a bad reply may cause a second try.
        // The size is asserted first because front() on an empty list is undefined.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls.front().arguments.is_null());
    }
}

TEST_F(DeviceSnapshotTest, ANativeSideThatNeverAnswersTimesOutAt1400Milliseconds) {
    host.neverAnswer(kChannel, kMethod);
    auto future = start();
    // The limit is exact: still waiting at 1399 ms, finished at 1399 + 1 = 1400 ms.
    clock.advance(1399ms);
    EXPECT_FALSE(future.isReady());
    clock.advance(1ms);
    ASSERT_TRUE(future.isReady());
    // A time-out shows in the network status alone; the device is unavailable just as after a
    // platform error.
    EXPECT_EQ(unordered(future.result()), unordered(statusOnly("unavailable", "timeout")));
}

TEST_F(DeviceSnapshotTest, AReplyJustInsideTheLimitIsKept) {
    // The last whole millisecond before the limit of 1400 ms.
    host.answer(kChannel, kMethod, fullReply(), 1399ms);
    auto future = start();
    clock.advance(1399ms);
    ASSERT_TRUE(future.isReady());
    EXPECT_EQ(unordered(future.result()), unordered(fullSnapshot()));
    // The time-out's timer went with the reply; nothing fires later.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(DeviceSnapshotTest, WithoutAnInstalledNativeSideTheHandlerIsMissing) {
    // The precondition of this test: a messenger left installed by another test would answer in
    // place of the missing one.
    ASSERT_EQ(installedNativeMessenger(), nullptr);
    auto future = test::startTask(collectDeviceSnapshot());
    FakeClock::drain();
    ASSERT_TRUE(future.isReady());
    // The same snapshot as with a host that has no handler for the method, so callers need no
    // separate case for a process without a native side.
    EXPECT_EQ(unordered(future.result()), unordered(statusOnly("unsupported", "unsupported")));
}

}  // namespace
}  // namespace quil
