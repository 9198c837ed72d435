/*
 * Pins the address from connectivityCheckUrl(): the public host while the settings are empty, else
 * the outside origin's host and port with the same path.
 */
#include "app/quil/data/connectivity_check.h"

#include "app/quil/data/service_settings.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

class ConnectivityCheckTest : public ::testing::Test {
protected:
    // Settings are shared by the whole process; left in place, they would redirect later tests.
    void TearDown() override { ServiceSettings::install({}); }
};

TEST_F(ConnectivityCheckTest, TheOutsideOriginTakesThePublicChecksPlace) {
    ServiceSettings::install({});
    EXPECT_EQ(connectivityCheckUrl(), QStringLiteral("https://www.gstatic.com/generate_204"));

    ServiceSettings::install({.outsideOrigin = OutsideOrigin{QStringLiteral("127.0.0.1"), 9443}});
    EXPECT_EQ(connectivityCheckUrl(), QStringLiteral("https://127.0.0.1:9443/generate_204"));
}

}  // namespace
}  // namespace quil
