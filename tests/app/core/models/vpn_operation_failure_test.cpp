/*
 * Checks the error that tells at which stage a VPN operation failed, and the helpers that make
 * random ids. The failure's text gives the stage but not the cause, which stays available
 * separately. When stages are nested, the innermost one is reported.
 */
#include "app/core/models/vpn_operation_failure.h"

#include "app/core/utils/random_id.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace quil {
namespace {

TEST(VpnOperationFailureTest, TextFormNamesTheStageOnly) {
    VpnOperationFailure failure(VpnOperationStage::coreStop,
                                ErrorPtr::make(StateError(QStringLiteral("secret detail"))));
    EXPECT_EQ(failure.toString(), QStringLiteral("VPN operation failed (coreStop)"));
    EXPECT_EQ(QString::fromUtf8(failure.what()), QStringLiteral("VPN operation failed (coreStop)"));
}

TEST(VpnOperationFailureTest, InnermostStageWinsAndOtherErrorsAreWrapped) {
    try {
        // The inner call wraps the FormatException as profileRead. The outer call sees a failure
        // that already has a stage and lets it through without wrapping it as coreStart.
        runStage(VpnOperationStage::coreStart, [] {
            // The return type is spelled out because a lambda that only throws would otherwise
            // return void.
            runStage(VpnOperationStage::profileRead, []() -> int { throw FormatException(QStringLiteral("bad")); });
            return 0;
        });
        FAIL();
    } catch (const VpnOperationFailure& failure) {
        EXPECT_EQ(failure.stage(), VpnOperationStage::profileRead);
        ASSERT_TRUE(failure.cause().as<FormatException>());
        EXPECT_EQ(failure.wrapped(), failure.cause());
        EXPECT_EQ(failure.trace().frames().front().line(), failure.cause()->trace().frames().front().line())
            << "the wrapper keeps the frames of the error it wraps";
    }
}

TEST(RandomIdTest, ThirtyTwoLowerHexDigits) {
    const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{32}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = measurementId();
        EXPECT_TRUE(pattern.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200);
    const unsigned char bytes[] = {0, 10, 255};
    // Each byte gives two digits, zero padded: 0 is 00, 10 is 0a, 255 is ff.
    EXPECT_EQ(toLowerHex(bytes, 3), QStringLiteral("000aff"));
}

}  // namespace
}  // namespace quil
