/*
 * Checks NativeBlackBox, the adapter between the app and the native black box channel, against a
 * scripted host. The main test walks a table: a row says how the host answers one method, which
 * operation runs on the adapter and the text it must end with, so values, errors and calls still
 * pending all compare as strings. Further tests look at the exact arguments sent, the time limit
 * for a silent host, and calls that come in from the native side while a callback is bound. All
 * rows share one host, so its scripts and the binding are reset before a row starts.
 */
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/quil/data/black_box_io.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeNativeHost;

const QString kChannel = QString::fromLatin1(NativeBlackBox::kChannel);
// 43 characters; the table puts "short" in its place to get a grant refused.
const std::string kToken = "GrantTokenGrantTokenGrantTokenGrantToken_-1";
const std::string kBuild = "1.4.0+88";
// 64 lower-case hexadecimal digits; the same digits in upper case are refused as an identity.
const std::string kDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 43 characters. The row for 42 drops the first one with substr(1) and is refused.
const std::string kSecret = "DeviceSecretDeviceSecretDeviceSecretDevice_";

Json grantMap(const std::string& build = kBuild) {
    return {{"token", kToken}, {"build", build}};
}

// The builds count up from 1.4.0, so the ends of a queue show its order: 32 entries run to 1.4.31.
// A count of 0 gives an empty list, not null.
Json grants(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(grantMap("1.4." + std::to_string(i)));
    }
    return list;
}

BlackBoxSession grantValue() {
    return BlackBoxSession(QString::fromStdString(kToken), QString::fromStdString(kBuild));
}

// Members are public because the table's operations are lambdas outside the class that work on the
// fixture by reference.
class NativeBlackBoxTest : public ::testing::Test {
public:
    // How a call ended: its value as text, or the error's kind and message.
    template <typename T>
    std::string outcomeOf(QCoro::Task<T> task, const std::function<std::string(const T&)>& describe) {
        // T must be named by the caller: it cannot be deduced from a lambda passed as
        // std::function. The readiness check comes before result(), so a call that hangs gives
        // "pending" in a failed comparison. An error that is not an AppError passes through and
        // fails the test.
        auto future = test::startTask(std::move(task));
        FakeClock::drain();
        if (!future.isReady()) {
            return "pending";
        }
        try {
            return describe(future.result());
        } catch (const AppError& error) {
            return error.toString().toStdString();
        }
    }
    std::string outcomeOf(QCoro::Task<void> task) {
        auto future = test::startTask(std::move(task));
        FakeClock::drain();
        if (!future.isReady()) {
            return "pending";
        }
        try {
            future.result();
        } catch (const AppError& error) {
            return error.toString().toStdString();
        }
        return "done";
    }

    // Each call makes a new adapter over the fixture's one host and clock, so scripts and the call
    // log outlive any single adapter.
    NativeBlackBox bridge() { return NativeBlackBox(MethodChannel(kChannel, host, clock)); }

    FakeClock clock;
    FakeNativeHost host{clock};
};

// One row: how the native side answers one method, the operation, and how it ends.
struct BridgeCase {
    const char* name;
    const char* method;
    // A null Json is a real answer and differs from monostate, for which nothing is scripted.
    std::variant<Json, PlatformException, std::monostate> answer;  // monostate: no handler
    std::function<std::string(NativeBlackBoxTest&, NativeBlackBox&)> operation;
    std::string expected;
};

std::string describeGrant(const std::optional<BlackBoxSession>& grant) {
    return grant ? "grant for " + grant->build().toStdString() : "no grant";
}

std::string describeQueue(const std::vector<BlackBoxSession>& queue) {
    std::string text = std::to_string(queue.size()) + " queued";
    // front() and back() need a non-empty queue, so an empty one ends after its count: "0 queued".
    if (!queue.empty()) {
        text += ", first " + queue.front().build().toStdString() + ", last " + queue.back().build().toStdString();
    }
    return text;
}

// Builds the operation without running it; the test calls it once the host is scripted. The other
// factories below work the same way.
std::function<std::string(NativeBlackBoxTest&, NativeBlackBox&)> loading() {
    return [](NativeBlackBoxTest& test, NativeBlackBox& bridge) {
        return test.outcomeOf<std::optional<BlackBoxSession>>(bridge.load(), describeGrant);
    };
}
std::function<std::string(NativeBlackBoxTest&, NativeBlackBox&)> queue() {
    return [](NativeBlackBoxTest& test, NativeBlackBox& bridge) {
        return test.outcomeOf<std::vector<BlackBoxSession>>(bridge.pendingRevocations(), describeQueue);
    };
}
std::function<std::string(NativeBlackBoxTest&, NativeBlackBox&)> enabling() {
    return [](NativeBlackBoxTest& test, NativeBlackBox& bridge) {
        return test.outcomeOf<bool>(bridge.enable(grantValue(), BlackBoxPermission::assumed),
                                    [](const bool& on) { return on ? "on" : "off"; });
    };
}
// Dumps the whole map, so extra keys such as label and their order are part of the comparison.
std::function<std::string(NativeBlackBoxTest&, NativeBlackBox&)> identity() {
    return [](NativeBlackBoxTest& test, NativeBlackBox& bridge) {
        return test.outcomeOf<Json>(bridge.deviceIdentity(), [](const Json& map) { return map.dump(); });
    };
}
std::function<std::string(NativeBlackBoxTest&, NativeBlackBox&)> saving() {
    return [](NativeBlackBoxTest& test, NativeBlackBox& bridge) { return test.outcomeOf(bridge.save(grantValue())); };
}
std::function<std::string(NativeBlackBoxTest&, NativeBlackBox&)> disabling() {
    return [](NativeBlackBoxTest& test, NativeBlackBox& bridge) { return test.outcomeOf(bridge.disable()); };
}
// Binds open requests: how the binding ended, how often the callback ran, how often the native
// side was asked for a pending request, and whether the binding stayed.
std::function<std::string(NativeBlackBoxTest&, NativeBlackBox&)> binding() {
    return [](NativeBlackBoxTest& test, NativeBlackBox& bridge) {
        const QString take = QStringLiteral("takePendingOpen");
        // The host lives through the whole table and its log may hold calls of earlier rows, so
        // the count before the binding is subtracted at the end.
        const std::size_t asked = test.host.calls(kChannel, take).size();
        // The bound callback refers to this local and may stay bound after the return, so the
        // native side must not call it later.
        int opened = 0;
        // An error from the binding does not stop the counting: its text is followed by the same
        // three facts, as in the row where the pending answer is a text.
        std::string outcome = test.outcomeOf(bridge.bindOpenRequests([&opened] { ++opened; }));
        outcome += ", opened " + std::to_string(opened);
        outcome += ", asked " + std::to_string(test.host.calls(kChannel, take).size() - asked);
        return outcome + (test.host.hasAppHandler(kChannel) ? ", bound" : ", unbound");
    };
}
// Binds open requests, then the native side calls `method`: its answer and the callback's runs.
std::function<std::string(NativeBlackBoxTest&, NativeBlackBox&)> incoming(const char* method) {
    // Keeps the pointer, not a copy, so the method name must outlive the operation; the table
    // passes literals.
    return [method](NativeBlackBoxTest& test, NativeBlackBox& bridge) {
        int opened = 0;
        test.outcomeOf(bridge.bindOpenRequests([&opened] { ++opened; }));
        // Runs caused by the binding itself, from a pending open, are set aside, so just those due
        // to the incoming call are counted.
        const int pending = opened;
        const std::string answer = test.outcomeOf<Json>(test.host.callApp(kChannel, QString::fromLatin1(method)),
                                                        [](const Json& value) { return value.dump(); });
        return answer + ", opened " + std::to_string(opened - pending);
    };
}

std::vector<BridgeCase> bridgeCases() {
    const PlatformException refused(QStringLiteral("SAVE_FAILED"), QStringLiteral("The grant cannot be stored"));
    const std::string invalidIdentity = "FormatException: Invalid device identity";
    const std::string invalidQueue = "FormatException: Invalid revocation queue";
    // Also the outcome for a queue with one bad entry: the whole list is refused with the entry's
    // message, not the queue's.
    const std::string invalidGrant = "FormatException: Invalid Black Box grant";
    Json mixed = grants(3);
    mixed[1]["token"] = "short";
    const Json identityMap = {{"id", kDevice}, {"secret", kSecret}, {"label", "кабинет"}};
    // Null has a different effect per operation: load() gives no grant, enable() gives off, a
    // pending open does not run the callback, while the queue and the identity refuse it. A queue
    // of 32 passes and one of 33 does not. Binding is the lenient one: a missing handler or a
    // platform error still ends as done and bound. An answer of the wrong type is thrown there
    // too, yet leaves the binding in place.
    return {
        {"load null", "load", Json(), loading(), "no grant"},
        {"load grant", "load", grantMap(), loading(), "grant for 1.4.0+88"},
        {"load build starting with a letter", "load", grantMap("v1.4.0"), loading(), invalidGrant},
        {"load a text", "load", Json("grant"), loading(), invalidGrant},
        {"load platform error", "load", refused, loading(), "PlatformException(SAVE_FAILED, The grant cannot be stored, null)"},
        {"load no handler", "load", std::monostate{}, loading(),
         "MissingHandlerException: No handler for method load on channel local.tarsen.quilvpn/black_box"},
        {"queue empty", "pendingRevocations", Json::array(), queue(), "0 queued"},
        {"queue of 32", "pendingRevocations", grants(32), queue(), "32 queued, first 1.4.0, last 1.4.31"},
        {"queue of 33", "pendingRevocations", grants(33), queue(), invalidQueue},
        {"queue null", "pendingRevocations", Json(), queue(), invalidQueue},
        {"queue with one bad entry", "pendingRevocations", mixed, queue(), invalidGrant},
        {"queue that is a map", "pendingRevocations", grantMap(), queue(), "TypeError: The revocation queue is not a list"},
        {"enable true", "enableNotifications", Json(true), enabling(), "on"},
        {"enable false", "enableNotifications", Json(false), enabling(), "off"},
        {"enable null", "enableNotifications", Json(), enabling(), "off"},
        {"enable a number", "enableNotifications", Json(1), enabling(),
         "TypeError: The answer to enableNotifications is not a boolean"},
        {"identity whole", "deviceIdentity", identityMap, identity(), identityMap.dump()},
        {"identity upper-case id", "deviceIdentity",
         Json{{"id", QString::fromStdString(kDevice).toUpper().toStdString()}, {"secret", kSecret}}, identity(),
         invalidIdentity},
        {"identity secret of 42", "deviceIdentity", Json{{"id", kDevice}, {"secret", kSecret.substr(1)}}, identity(),
         invalidIdentity},
        {"identity without secret", "deviceIdentity", Json{{"id", kDevice}}, identity(), invalidIdentity},
        {"identity null", "deviceIdentity", Json(), identity(), invalidIdentity},
        {"identity non-text value", "deviceIdentity", Json{{"id", kDevice}, {"secret", kSecret}, {"version", 2}},
         identity(), "TypeError: The device identity holds a value that is not a text"},
        {"identity a list", "deviceIdentity", Json::array({kDevice, kSecret}), identity(),
         "TypeError: The device identity is not a map"},
        {"save platform error", "save", refused, saving(), "PlatformException(SAVE_FAILED, The grant cannot be stored, null)"},
        {"disable no handler", "disableNotifications", std::monostate{}, disabling(),
         "MissingHandlerException: No handler for method disableNotifications on channel "
         "local.tarsen.quilvpn/black_box"},
        {"bind no handler", "takePendingOpen", std::monostate{}, binding(), "done, opened 0, asked 1, bound"},
        {"bind platform error", "takePendingOpen", PlatformException(QStringLiteral("UNAVAILABLE")), binding(),
         "done, opened 0, asked 1, bound"},
        {"bind pending true", "takePendingOpen", Json(true), binding(), "done, opened 1, asked 1, bound"},
        {"bind pending false", "takePendingOpen", Json(false), binding(), "done, opened 0, asked 1, bound"},
        {"bind pending null", "takePendingOpen", Json(), binding(), "done, opened 0, asked 1, bound"},
        {"bind pending a text", "takePendingOpen", Json("yes"), binding(),
         "TypeError: The answer to takePendingOpen is not a boolean, opened 0, asked 1, bound"},
        {"incoming openBlackBox", "takePendingOpen", Json(false), incoming("openBlackBox"), "true, opened 1"},
        {"incoming another method", "takePendingOpen", Json(false), incoming("showReports"), "false, opened 0"},
    };
}

TEST_F(NativeBlackBoxTest, AnswersAreCheckedAndFailuresPassOn) {
    for (const BridgeCase& row : bridgeCases()) {
        // A binding row ends bound, so the previous row's callback has to come off the channel
        // first.
        bridge().unbindOpenRequests();
        const QString method = QString::fromLatin1(row.method);
        // For monostate rows this is all the scripting: with nothing set, the call finds no
        // handler.
        host.forget(kChannel, method);
        if (const auto* value = std::get_if<Json>(&row.answer)) {
            host.answer(kChannel, method, *value);
        } else if (const auto* error = std::get_if<PlatformException>(&row.answer)) {
            host.fail(kChannel, method, *error);
        }
        NativeBlackBox adapter = bridge();
        EXPECT_EQ(row.operation(*this, adapter), row.expected) << row.name;
    }
}

TEST_F(NativeBlackBoxTest, SendsTheGrantMapsInTheirForm) {
    for (const char* method : {"save", "retire", "acknowledgeRevocation", "enableNotifications", "disableNotifications"}) {
        host.answer(kChannel, QString::fromLatin1(method), Json());
    }
    NativeBlackBox adapter = bridge();
    EXPECT_EQ(outcomeOf(adapter.save(grantValue())), "done");
    EXPECT_EQ(outcomeOf(adapter.retire(grantValue())), "done");
    EXPECT_EQ(outcomeOf(adapter.acknowledgeRevocation(grantValue())), "done");
    outcomeOf<bool>(adapter.enable(grantValue(), BlackBoxPermission::request), [](const bool&) { return ""; });
    outcomeOf<bool>(adapter.enable(grantValue(), BlackBoxPermission::assumed), [](const bool&) { return ""; });
    EXPECT_EQ(outcomeOf(adapter.disable()), "done");

    // Takes the unfiltered log, so an additional or reordered call would break the comparison as
    // well.
    std::vector<std::string> sent;
    for (const auto& call : host.calls()) {
        sent.push_back(call.method.toStdString() + " " + call.arguments.dump());
    }
    const std::string map = grantMap().dump();
    // Written out by hand to fix the key order: the grant's two keys, then requestPermission,
    // which is true for request and false for assumed. disable() sends null.
    const std::string request = R"({"token":")" + kToken + R"(","build":")" + kBuild + R"(","requestPermission":)";
    EXPECT_EQ(sent, (std::vector<std::string>{"save " + map, "retire " + map, "acknowledgeRevocation " + map,
                                              "enableNotifications " + request + "true}",
                                              "enableNotifications " + request + "false}",
                                              "disableNotifications null"}));
}

TEST_F(NativeBlackBoxTest, ASilentNativeSideFailsAfterItsLimit) {
    host.neverAnswer(kChannel, QStringLiteral("load"));
    auto loading = test::startTask(bridge().load());
    FakeClock::drain();
    // One millisecond short of the limit the call is still open; the next one ends it with
    // TimeoutException, although the host stays silent.
    clock.advance(NativeBlackBox::kCallLimit - std::chrono::milliseconds(1));
    EXPECT_FALSE(loading.isReady());
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(loading.isReady());
    EXPECT_THROW(loading.result(), TimeoutException);
}

TEST_F(NativeBlackBoxTest, IncomingCallsWhileBound) {
    // With false no open is pending, so the bindings themselves leave both counters at 0.
    host.answer(kChannel, QStringLiteral("takePendingOpen"), Json(false));
    int first = 0;
    int second = 0;
    NativeBlackBox adapter = bridge();
    outcomeOf(adapter.bindOpenRequests([&first] { ++first; }));
    outcomeOf(adapter.bindOpenRequests([&second] { ++second; }));

    const auto callApp = [this](const char* method) {
        return outcomeOf<Json>(host.callApp(kChannel, QString::fromLatin1(method)),
                               [](const Json& answer) { return answer.dump(); });
    };
    EXPECT_EQ(callApp("openBlackBox"), "true");
    EXPECT_EQ(callApp("showReports"), "false");
    EXPECT_EQ(first, 0) << "the later binding replaced the earlier one";
    EXPECT_EQ(second, 1) << "only openBlackBox runs the callback";

    adapter.unbindOpenRequests();
    EXPECT_FALSE(host.hasAppHandler(kChannel));
    // Once unbound, the channel has no handler at all, so even openBlackBox fails and the counter
    // stays at 1.
    EXPECT_EQ(callApp("openBlackBox"),
              "MissingHandlerException: No handler for method openBlackBox on channel local.tarsen.quilvpn/black_box");
    EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace quil
