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
const std::string kToken = "GrantTokenGrantTokenGrantTokenGrantToken_-1";
const std::string kBuild = "1.4.0+88";
const std::string kDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSecret = "DeviceSecretDeviceSecretDeviceSecretDevice_";

Json grantMap(const std::string& build = kBuild) {
    return {{"token", kToken}, {"build", build}};
}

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

class NativeBlackBoxTest : public ::testing::Test {
public:
    // How a call ended: its value as text, or the error's kind and message.
    template <typename T>
    std::string outcomeOf(QCoro::Task<T> task, const std::function<std::string(const T&)>& describe) {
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

protected:
    NativeBlackBox bridge() { return NativeBlackBox(MethodChannel(kChannel, host, clock)); }

    FakeClock clock;
    FakeNativeHost host{clock};
};

// One row: how the native side answers one method, the operation, and how it ends.
struct BridgeCase {
    const char* name;
    const char* method;
    std::variant<Json, PlatformException, std::monostate> answer;  // monostate: no handler
    std::function<std::string(NativeBlackBoxTest&, NativeBlackBox&)> operation;
    std::string expected;
};

std::string describeGrant(const std::optional<BlackBoxSession>& grant) {
    return grant ? "grant for " + grant->build().toStdString() : "no grant";
}

std::string describeQueue(const std::vector<BlackBoxSession>& queue) {
    std::string text = std::to_string(queue.size()) + " queued";
    if (!queue.empty()) {
        text += ", first " + queue.front().build().toStdString() + ", last " + queue.back().build().toStdString();
    }
    return text;
}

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

std::vector<BridgeCase> bridgeCases() {
    const PlatformException refused(QStringLiteral("SAVE_FAILED"), QStringLiteral("The grant cannot be stored"));
    const std::string invalidIdentity = "FormatException: Invalid device identity";
    const std::string invalidQueue = "FormatException: Invalid revocation queue";
    const std::string invalidGrant = "FormatException: Invalid Black Box grant";
    Json mixed = grants(3);
    mixed[1]["token"] = "short";
    const Json identityMap = {{"id", kDevice}, {"secret", kSecret}, {"label", "кабинет"}};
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
    };
}

TEST_F(NativeBlackBoxTest, AnswersAreCheckedAndFailuresPassOn) {
    for (const BridgeCase& row : bridgeCases()) {
        const QString method = QString::fromLatin1(row.method);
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

    std::vector<std::string> sent;
    for (const auto& call : host.calls()) {
        sent.push_back(call.method.toStdString() + " " + call.arguments.dump());
    }
    const std::string map = grantMap().dump();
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
    clock.advance(NativeBlackBox::kCallLimit - std::chrono::milliseconds(1));
    EXPECT_FALSE(loading.isReady());
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(loading.isReady());
    EXPECT_THROW(loading.result(), TimeoutException);
}

// One row: how the native side answers "takePendingOpen", how the binding ends, and how often the
// callback ran.
struct BindingCase {
    const char* name;
    std::variant<Json, PlatformException, std::monostate> answer;
    std::string expected;
    int opened;
};

TEST_F(NativeBlackBoxTest, BindingAsksOnceForAPendingRequest) {
    const std::vector<BindingCase> cases = {
        {"no handler", std::monostate{}, "done", 0},
        {"platform error", PlatformException(QStringLiteral("UNAVAILABLE")), "done", 0},
        {"true", Json(true), "done", 1},
        {"false", Json(false), "done", 0},
        {"null", Json(), "done", 0},
        {"a text", Json("yes"), "TypeError: The answer to takePendingOpen is not a boolean", 0},
    };
    const QString take = QStringLiteral("takePendingOpen");
    for (const BindingCase& row : cases) {
        host.forget(kChannel, take);
        if (const auto* value = std::get_if<Json>(&row.answer)) {
            host.answer(kChannel, take, *value);
        } else if (const auto* error = std::get_if<PlatformException>(&row.answer)) {
            host.fail(kChannel, take, *error);
        }
        const std::size_t asked = host.calls(kChannel, take).size();
        int opened = 0;
        EXPECT_EQ(outcomeOf(bridge().bindOpenRequests([&opened] { ++opened; })), row.expected) << row.name;
        EXPECT_EQ(opened, row.opened) << row.name;
        EXPECT_EQ(host.calls(kChannel, take).size(), asked + 1) << row.name;
        EXPECT_TRUE(host.hasAppHandler(kChannel)) << row.name << ": the binding stays";
    }
}

TEST_F(NativeBlackBoxTest, IncomingCallsWhileBound) {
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
    EXPECT_EQ(callApp("openBlackBox"),
              "MissingHandlerException: No handler for method openBlackBox on channel local.tarsen.quilvpn/black_box");
    EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace quil
