/*
 * Checks that each core status becomes the matching connection status, with one text for its full
 * form and one for its short format. A stopped status with an alert keeps the failure inside the
 * disconnected state.
 */
#include "app/features/connection/model/connection_status.h"

#include "app/singbox/model/core_status.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(ConnectionStatusTest, MapsEachCoreStatusWithItsTextAndFormat) {
    // Used for a row and again for the equality checks below, so all of them speak of the same
    // failure.
    const auto permission = CoreStatus::stopped(CoreAlert::requestVPNPermission, QStringLiteral("approve"));
    const struct {
        CoreStatus core;
        QString text;
        QString format;
    } cases[] = {
        {CoreStatus::stopped(), "ConnectionStatus.disconnected(connectionFailure: null)", "DISCONNECTED"},
        {permission,
         "ConnectionStatus.disconnected(connectionFailure: ConnectionFailure.missingVpnPermission(message: approve))",
         "CONNECTION FAILURE: ConnectionFailure.missingVpnPermission(message: approve)"},
        {CoreStatus::starting(), "ConnectionStatus.connecting()", "CONNECTING"},
        {CoreStatus::started(), "ConnectionStatus.connected()", "CONNECTED"},
        {CoreStatus::stopping(), "ConnectionStatus.disconnecting()", "DISCONNECTING"},
    };
    for (const auto& c : cases) {
        const auto status = ConnectionStatus::fromCoreStatus(c.core);
        EXPECT_EQ(status.toString(), c.text);
        EXPECT_EQ(status.format(), c.format);
    }
    // Equality includes the failure: disconnecting with a refused permission differs from a plain
    // disconnect.
    EXPECT_EQ(ConnectionStatus::fromCoreStatus(permission),
              ConnectionStatus::disconnected(ConnectionFailure(MissingVpnPermission{QStringLiteral("approve")})));
    EXPECT_NE(ConnectionStatus::disconnected(), ConnectionStatus::fromCoreStatus(permission));
}

}  // namespace
}  // namespace quil
