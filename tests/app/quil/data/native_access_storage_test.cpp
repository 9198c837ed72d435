/*
 * Checks how NativeAccessStorage reads and writes the access record and describes the device over
 * a method channel, with a fake host on a fake clock standing for the platform. A test scripts the
 * host's answer for one method, starts the storage call, drains the pending work and then compares
 * the value or the error. Time moves by hand, which lets the time-out be checked to the
 * millisecond.
 */
#include "app/quil/data/native_access_storage.h"

#include "app/core/platform/platform_exception.h"
#include "app/core/preferences/type_error.h"
#include "app/utils/bounded_json.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeNativeHost;

const QString kChannel = QString::fromLatin1(NativeAccessStorage::kChannel);

// A JSON object whose text is exactly `length` characters of Cyrillic: more bytes than
// characters, so a count in bytes would refuse it.
std::string recordOfLength(qsizetype length) {
    // The head has 19 characters and the closing quote and brace 2, hence the loop starts at 21.
    // For 16384 it adds 16363 letters of two UTF-8 bytes each, 32747 bytes in all. A length under
    // 21 still yields 21 characters.
    const std::string head = R"({"schema":1,"pad":")";
    std::string text = head;
    for (qsizetype i = head.size() + 2; i < length; ++i) {
        text += "ж";
    }
    return text + R"("})";
}

class NativeAccessStorageTest : public ::testing::Test {
protected:
    template <typename T>
    T settle(QCoro::Task<T> task) {
        // One drain has to finish the task, so this suits calls that need no time to pass.
        // result() rethrows what the task threw, which failureOf and the EXPECT_THROW lines count
        // on.
        auto future = test::startTask(std::move(task));
        FakeClock::drain();
        EXPECT_TRUE(future.isReady());
        if constexpr (std::is_void_v<T>) {
            future.result();
        } else {
            return future.result();
        }
    }
    // The error's kind and text, or "none".
    template <typename T>
    std::string failureOf(QCoro::Task<T> task) {
        // Turns just AppError into text; another exception type leaves the helper and fails the
        // test.
        try {
            settle(std::move(task));
        } catch (const AppError& error) {
            return error.toString().toStdString();
        }
        return "none";
    }

    // Replaces every earlier script of the method: the fake answers scripts in turn.
    void answer(const QString& method, Json value) {
        host.forget(kChannel, method);
        host.answer(kChannel, method, std::move(value));
    }

    // Declaration order counts: the host is built from the clock, and the storage's channel from
    // both.
    FakeClock clock;
    FakeNativeHost host{clock};
    NativeAccessStorage storage{MethodChannel(kChannel, host, clock),
                                AppInfoEntity{.version = QStringLiteral("1.4.0"), .buildNumber = QStringLiteral("27")}};
};

TEST_F(NativeAccessStorageTest, LoadReadsTheStoredText) {
    answer(QStringLiteral("load"), nullptr);
    // A null answer means nothing is stored and gives an empty optional, not an error.
    EXPECT_EQ(settle(storage.load()), std::nullopt);

    const std::string record = R"({"schema":1,"session":null,"revoked":false})";
    answer(QStringLiteral("load"), record);
    const auto loaded = settle(storage.load());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->dump(), record) << "keys in stored order";

    answer(QStringLiteral("load"), recordOfLength(16'384));
    EXPECT_TRUE(settle(storage.load())) << "16384 characters";
}

TEST_F(NativeAccessStorageTest, LoadRefusesWhatIsNotARecord) {
    // Length, syntax and depth failures share this message; wrong types have texts of their own.
    const std::string tooLong = "FormatException: Invalid access record";
    struct Case {
        const char* name;
        Json answer;
        std::string expected;
    };
    // The outer object is one level and the brackets add kMostServiceJsonDepth more, so the third
    // row is exactly one level too deep. [1] and "x" are valid JSON but yield no object, while the
    // last answer is not a string in the first place.
    const Case cases[] = {
        {"16385 characters", recordOfLength(16'385), tooLong},
        {"not JSON", "{\"schema\":", tooLong},
        {"nested one level deeper than allowed",
         R"({"x":)" + std::string(kMostServiceJsonDepth, '[') + std::string(kMostServiceJsonDepth, ']') + "}", tooLong},
        {"a JSON array", "[1]", "TypeError: Access record is not a map"},
        {"a JSON text", "\"x\"", "TypeError: Access record is not a map"},
        {"a map instead of a text", Json{{"schema", 1}}, "TypeError: Access record is not a text"},
    };
    for (const auto& c : cases) {
        answer(QStringLiteral("load"), c.answer);
        EXPECT_EQ(failureOf(storage.load()), c.expected) << c.name;
    }
}

TEST_F(NativeAccessStorageTest, ChannelFailuresPassThrough) {
    host.fail(kChannel, QStringLiteral("load"), PlatformException(QStringLiteral("LOAD_FAILED")));
    EXPECT_THROW(settle(storage.load()), PlatformException);
    host.fail(kChannel, QStringLiteral("save"), PlatformException(QStringLiteral("SAVE_FAILED")));
    EXPECT_THROW(settle(storage.save(Json::object())), PlatformException);

    // The failure script must go first, or it could answer in place of the silence.
    host.forget(kChannel, QStringLiteral("load"));
    host.neverAnswer(kChannel, QStringLiteral("load"));
    auto waiting = test::startTask(storage.load());
    clock.advance(NativeAccessStorage::kCallLimit - 1ms);
    EXPECT_FALSE(waiting.isReady());
    clock.advance(1ms);
    ASSERT_TRUE(waiting.isReady());
    EXPECT_THROW(waiting.result(), TimeoutException);
}

TEST_F(NativeAccessStorageTest, SaveSendsTheRecordAsOneJsonText) {
    host.answer(kChannel, QStringLiteral("save"), nullptr);
    const Json record = {{"schema", 1}, {"session", nullptr}, {"revoked", true}, {"pending_claim", nullptr},
                         {"pending_replace", "Анна"}};
    settle(storage.save(record));
    const auto calls = host.calls(kChannel, QStringLiteral("save"));
    ASSERT_EQ(calls.size(), 1u);
    // The argument is the dumped text itself, not a JSON object, so key order, nulls and the
    // Cyrillic name have to arrive as dump() writes them.
    ASSERT_TRUE(calls[0].arguments.is_string());
    EXPECT_EQ(calls[0].arguments.get<std::string>(), record.dump());
}

TEST_F(NativeAccessStorageTest, DeviceDescription) {
    const std::string unavailable = "FormatException: Device model unavailable";
    struct Case {
        const char* name;
        Json answer;
        std::string expected;
    };
    // A model of 120 characters passes; one of 121 or 0 is refused. The version joins the
    // fixture's 1.4.0 and 27 with a plus sign, and other keys of the answer, such as name, are
    // dropped.
    const Case cases[] = {
        {"a model", Json{{"model", "LENOVO 20XW"}}, R"({"platform":"macos","model":"LENOVO 20XW","version":"1.4.0+27"})"},
        {"120 characters", Json{{"model", std::string(120, 'm')}},
         R"({"platform":"macos","model":")" + std::string(120, 'm') + R"(","version":"1.4.0+27"})"},
        {"other keys beside the model", Json{{"name", "x"}, {"model", "Pi"}},
         R"({"platform":"macos","model":"Pi","version":"1.4.0+27"})"},
        {"121 characters", Json{{"model", std::string(121, 'm')}}, unavailable},
        {"empty model", Json{{"model", ""}}, unavailable},
        {"no model", Json{{"name", "x"}}, unavailable},
        {"model as number", Json{{"model", 5}}, unavailable},
        {"no answer", Json(), unavailable},
    };
    for (const auto& c : cases) {
        answer(QStringLiteral("device"), c.answer);
        std::string outcome;
        try {
            outcome = settle(storage.device()).dump();
        } catch (const FormatException& error) {
            outcome = error.toString().toStdString();
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

TEST_F(NativeAccessStorageTest, DeviceNeedsTheInstalledAppsIdentity) {
    host.answer(kChannel, QStringLiteral("device"), Json{{"model", "Pi"}});
    // Built without AppInfoEntity, so there is no version to report. The call must fail before the
    // channel is used: an answer is scripted, yet the call log stays empty.
    const NativeAccessStorage reader(MethodChannel(kChannel, host, clock));
    EXPECT_THROW(settle(reader.device()), StateError);
    EXPECT_TRUE(host.calls(kChannel, QStringLiteral("device")).empty());
}

}  // namespace
}  // namespace quil
