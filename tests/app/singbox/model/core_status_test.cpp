/*
 * Pins how CoreStatus is decoded from a protobuf core-info reply and how it prints. Each decoding
 * case builds a reply, passes it to CoreStatus::fromCoreInfo and compares the result with one from
 * a named constructor, so the checks lean on CoreStatus equality. The reply's state picks the kind
 * of status, and the message type is turned into an alert for a stopped core.
 */
#include "app/singbox/model/core_status.h"

#include "app/core/error/app_error.h"

#include "ncore/core.pb.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// State and type are plain ints cast to the enums, so a test can also send a number such as 7 that
// the decoder must refuse.
ncore::CoreInfoResponse reply(int state, int type, const char* message = "") {
    ncore::CoreInfoResponse response;
    response.set_corestate(ncore::CoreStates(state));
    response.set_messagetype(ncore::MessageType(type));
    response.set_message(message);
    return response;
}

TEST(CoreStatusTest, StoppedRepliesTakeTheirAlertFromTheMessageType) {
    using M = ncore::MessageType;
    // No alert means an ordinary stop. The last row casts a bare 99 and still expects
    // emptyConfiguration, not an exception.
    const struct {
        M type;
        std::optional<CoreAlert> alert;
    } cases[] = {
        {ncore::EMPTY, std::nullopt},
        {ncore::ALREADY_STOPPED, std::nullopt},
        {ncore::ERROR_READING_CONFIG, CoreAlert::emptyConfiguration},
        {ncore::START_COMMAND_SERVER, CoreAlert::startCommandServer},
        {ncore::CREATE_SERVICE, CoreAlert::createService},
        {ncore::START_SERVICE, CoreAlert::startService},
        {ncore::UNEXPECTED_ERROR, CoreAlert::startService},
        {ncore::INSTANCE_NOT_STOPPED, CoreAlert::startService},
        {ncore::INSTANCE_NOT_STARTED, CoreAlert::startService},
        {ncore::INSTANCE_NOT_FOUND, CoreAlert::startService},
        {ncore::ALREADY_STARTED, CoreAlert::startService},
        {ncore::ERROR_PARSING_CONFIG, CoreAlert::emptyConfiguration},
        {ncore::ERROR_BUILDING_CONFIG, CoreAlert::emptyConfiguration},
        {ncore::EMPTY_CONFIGURATION, CoreAlert::emptyConfiguration},
        {ncore::ERROR_EXTENSION, CoreAlert::emptyConfiguration},
        {M(99), CoreAlert::emptyConfiguration},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoreStatus::fromCoreInfo(reply(ncore::STOPPED, c.type, "why")),
                  CoreStatus::stopped(c.alert, QStringLiteral("why")))
            << ncore::MessageType_Name(c.type);
    }
}

TEST(CoreStatusTest, OtherStatesAndUnknownOnes) {
    EXPECT_EQ(CoreStatus::fromCoreInfo(reply(ncore::STARTING, ncore::EMPTY)), CoreStatus::starting());
    // START_SERVICE would raise an alert on a stopped core, but here it must be ignored.
    EXPECT_EQ(CoreStatus::fromCoreInfo(reply(ncore::STARTED, ncore::START_SERVICE)), CoreStatus::started());
    EXPECT_EQ(CoreStatus::fromCoreInfo(reply(ncore::STOPPING, ncore::EMPTY)), CoreStatus::stopping());
    // A plain try block is used because the text of the error is checked as well as its type.
    try {
        (void)CoreStatus::fromCoreInfo(reply(7, ncore::EMPTY, "odd"));
        FAIL() << "an unknown state was accepted";
    } catch (const AppError& error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("unexpected status [")));
        EXPECT_TRUE(error.message().contains(QStringLiteral("odd")));
    }
}

TEST(CoreStatusTest, TextForms) {
    EXPECT_EQ(CoreStatus::stopped(CoreAlert::startService, QStringLiteral("boom")).toString(),
              QStringLiteral("CoreStatus.stopped(alert: CoreAlert.startService, message: boom)"));
    EXPECT_EQ(CoreStatus::stopped().toString(), QStringLiteral("CoreStatus.stopped(alert: null, message: null)"));
    EXPECT_EQ(CoreStatus::starting().toString(), QStringLiteral("CoreStatus.starting()"));
    EXPECT_EQ(CoreStatus::started().toString(), QStringLiteral("CoreStatus.started()"));
    EXPECT_EQ(CoreStatus::stopping().toString(), QStringLiteral("CoreStatus.stopping()"));
    // Proves that equality looks at the alert; otherwise the table of stopped replies could pass
    // with wrong alerts.
    EXPECT_NE(CoreStatus::stopped(CoreAlert::startService), CoreStatus::stopped(CoreAlert::createService));
}

}  // namespace
}  // namespace quil
