/*
 * Checks that each listed network converts to its wire name and back, and that text which is not
 * exactly one of those names reads as unknown.
 */
#include "app/quil/domain/transport_network.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(TransportNetworkTest, NamesAreTheWireFormAndAnythingElseIsUnknown) {
    const std::pair<TransportNetwork, QString> named[] = {
        {TransportNetwork::wifi, QStringLiteral("wifi")},         {TransportNetwork::cellular, QStringLiteral("cellular")},
        {TransportNetwork::ethernet, QStringLiteral("ethernet")}, {TransportNetwork::other, QStringLiteral("other")},
        {TransportNetwork::unknown, QStringLiteral("unknown")},
    };
    for (const auto& [network, name] : named) {
        EXPECT_EQ(transportNetworkName(network), name);
        EXPECT_EQ(transportNetworkFromName(name), network) << name.toStdString();
    }
    // Matching is exact: capitals, a name outside the list and a trailing space all fall back to
    // unknown, as does a null string, so reading a name gives a value and not an error.
    for (const QString& name : {QStringLiteral("WiFi"), QStringLiteral("satellite"), QStringLiteral("wifi "), QString()}) {
        EXPECT_EQ(transportNetworkFromName(name), TransportNetwork::unknown) << name.toStdString();
    }
}

}  // namespace
}  // namespace quil
