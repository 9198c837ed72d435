#include "app/core/events/app_log.h"

#include "app/core/events/framework_error.h"
#include "app/core/models/vpn_operation_failure.h"
#include "app/core/platform/platform_exception.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QTimeZone>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// A gRPC call error as the core bridge raises it: only its kind name and status matter here.
class TestGrpcError : public AppError {
public:
    TestGrpcError(int code) : AppError(QStringLiteral("rpc failed")), m_code(code) {}
    std::string_view kindName() const override { return "GrpcError"; }
    std::optional<int> rpcStatus() const override { return m_code; }

private:
    int m_code;
};

class AppLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppLog::resetForTests();
        AppLog::setClockForTests(&clock);
        AppLog::attach([this](const Json& record) { records.push_back(record); });
    }
    void TearDown() override { AppLog::resetForTests(); }

    test::FakeClock clock{WallTime(std::chrono::microseconds(1'765'000'000'123'456))};
    std::vector<Json> records;
};

TEST_F(AppLogTest, WhitelistsClampsAndQualityOnlyForConnectionState) {
    AppLog::record(AppEvent::operationStart, {.action = QStringLiteral("hack"), .mode = QStringLiteral("external")});
    AppLog::record(AppEvent::connectionState, {.quality = QStringLiteral("success"), .state = QStringLiteral("connected"),
                                               .durationMs = 5'000'000});
    AppLog::record(AppEvent::operationFailed, {.quality = QStringLiteral("failure"), .durationMs = -4});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].dump(), R"({"event":"operationStart","at":"2025-12-06T05:46:40.123456Z"})");
    EXPECT_EQ(records[1].dump(),
              R"({"event":"connectionState","at":"2025-12-06T05:46:40.123456Z","quality":"success","state":"connected","duration_ms":3600000})");
    EXPECT_FALSE(records[2].contains("quality"));
    EXPECT_EQ(records[2]["duration_ms"], 0);
}

TEST_F(AppLogTest, NoFreeTextEverReachesARecord) {
    const QString hostile[] = {QStringLiteral("/home/user/.ssh/id_rsa"), QStringLiteral("user@example.com"),
                               QStringLiteral("Bearer eyJhbGciOiJIUzI1NiJ9.secret"), QString(5000, QLatin1Char('x')),
                               QStringLiteral("smart ")};
    for (const QString& value : hostile) {
        AppLog::record(AppEvent::operationFailed,
                       {.action = value, .mode = value, .quality = value, .state = value,
                        .error = ErrorPtr::make(PlatformException(value, value, Json{{"domain", value.toStdString()}, {"code", 1}}))});
    }
    for (const auto& record : records) {
        const std::string text = record.dump();
        for (const QString& value : hostile) {
            EXPECT_EQ(text.find(value.left(20).toStdString()), std::string::npos) << text;
        }
        EXPECT_EQ(record["error_kind"], "platform");
        EXPECT_EQ(record["cause_type"], "PlatformException");
    }
}

TEST_F(AppLogTest, ErrorDetailsOfWrappedAndNativeErrors) {
    const auto grpc = ErrorPtr::make(VpnOperationFailure(VpnOperationStage::coreStart, ErrorPtr::make(TestGrpcError(14))));
    EXPECT_EQ(AppLog::errorDetails(grpc).dump(),
              R"({"error_kind":"network","cause_type":"GrpcError","failure_stage":"coreStart","rpc_code":14})");

    const struct {
        const char* code;
        Json details;
        const char* expected;
    } platform[] = {
        {"VPN_BUSY", nullptr, R"({"error_kind":"platform","cause_type":"PlatformException","platform_code":"VPN_BUSY"})"},
        {"-54", nullptr, R"({"error_kind":"platform","cause_type":"PlatformException","os_error_code":-54})"},
        {"2000000", nullptr, R"({"error_kind":"platform","cause_type":"PlatformException"})"},
        {"X", Json{{"domain", "NSPOSIXErrorDomain"}, {"code", 60}},
         R"({"error_kind":"platform","cause_type":"PlatformException","native_error_domain":"NSPOSIXErrorDomain","native_error_code":60})"},
        {"X", Json{{"domain", "EvilDomain"}, {"code", 60}}, R"({"error_kind":"platform","cause_type":"PlatformException"})"},
    };
    for (const auto& c : platform) {
        const auto error = ErrorPtr::make(PlatformException(QString::fromLatin1(c.code), std::nullopt, c.details));
        EXPECT_EQ(AppLog::errorDetails(error).dump(), c.expected) << c.code;
    }

    const auto missing = ErrorPtr::make(PathNotFoundException(QStringLiteral("x"), QStringLiteral("/p"), 2));
    EXPECT_EQ(AppLog::errorDetails(missing).dump(), R"({"error_kind":"unexpected","cause_type":"unknown","os_error_code":2})")
        << "a more specific kind is not listed, but its OS error counts";
    EXPECT_EQ(AppLog::errorKind(ErrorPtr::make(FrameworkError(QStringLiteral("x")))), QStringLiteral("framework"));
}

TEST_F(AppLogTest, CauseSearchStopsAfterEightSteps) {
    const auto wrap = [](int depth) {
        ErrorPtr error = ErrorPtr::make(FormatException(QStringLiteral("inner")));
        for (int i = 0; i < depth; ++i) {
            error = ErrorPtr::make(VpnOperationFailure(VpnOperationStage::profileRead, error));
        }
        return error;
    };
    EXPECT_EQ(AppLog::errorDetails(wrap(8))["cause_type"], "FormatException");
    EXPECT_EQ(AppLog::errorDetails(wrap(9))["cause_type"], "unknown");
    EXPECT_EQ(AppLog::errorDetails(wrap(9))["error_kind"], "unexpected");
}

TEST_F(AppLogTest, EarlyBufferKeepsTheNewestThirtyAndReplaysThemInOrder) {
    AppLog::detach();
    for (int i = 0; i < 31; ++i) {
        AppLog::record(AppEvent::operationComplete, {.durationMs = i});
    }
    EXPECT_EQ(AppLog::bufferedCountForTests(), 30u);
    AppLog::attach([this](const Json& record) { records.push_back(record); });
    ASSERT_EQ(records.size(), 30u);
    EXPECT_EQ(records.front()["duration_ms"], 1);
    EXPECT_EQ(records.back()["duration_ms"], 30);
    EXPECT_EQ(AppLog::bufferedCountForTests(), 0u);
}

TEST_F(AppLogTest, FramesKeepFiveOwnLocationsAndDropLongOnes) {
    StackTrace trace;
    for (int i = 0; i < 7; ++i) {
        trace.add(std::source_location::current());
    }
    AppLog::record(AppEvent::platformError, {.stack = trace});
    ASSERT_EQ(records.back()["frames"].size(), 5u);
    EXPECT_TRUE(QString::fromStdString(records.back()["frames"][0].get<std::string>())
                    .startsWith(QStringLiteral("tests/app/core/events/app_log_test.cpp:")));
    EXPECT_TRUE(AppLog::isReducedFrame(QString::fromStdString(records.back()["frames"][0].get<std::string>())));
}

TEST_F(AppLogTest, HomeErrorCodesFollowSourceAndTitle) {
    const QDateTime at(QDate(2026, 1, 2), QTime(3, 4, 5), QTimeZone::utc());
    AppLog::reportHomeError({.source = QStringLiteral("vpn-routes"), .title = QStringLiteral("Часть VPN\u2011маршрутов недоступна"), .at = at});
    AppLog::reportHomeError({.source = QStringLiteral("vpn-routes"), .title = QStringLiteral("что-то иное"), .at = at});
    AppLog::reportHomeError({.source = QStringLiteral("connection"), .title = QStringLiteral("любой"), .at = at});
    AppLog::reportHomeError({.source = QStringLiteral("mystery"), .title = QStringLiteral("любой"), .at = at});
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].dump(), R"({"event":"homeError","at":"2026-01-02T03:04:05.000Z","home_error_code":"vpnRoutesPartial"})");
    EXPECT_EQ(records[1]["home_error_code"], "vpnRoutesUnconfirmed");
    EXPECT_EQ(records[2]["home_error_code"], "connectionFailure");
    EXPECT_EQ(records[3]["home_error_code"], "otherHomeFailure");
}

TEST_F(AppLogTest, AThrowingReceiverNeverReachesTheCaller) {
    AppLog::attach([](const Json&) { throw std::runtime_error("receiver down"); });
    EXPECT_NO_THROW(AppLog::record(AppEvent::appStart));
}

}  // namespace
}  // namespace quil
