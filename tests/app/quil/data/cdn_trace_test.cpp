/*
 * Pins the address cdnTraceUrl() builds: the public host by default, and the host and port of an
 * installed outside origin with the path unchanged.
 */
#include "app/quil/data/cdn_trace.h"

#include "app/quil/data/service_settings.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

class CdnTraceTest : public ::testing::Test {
protected:
    // Installed settings outlive a test, so they are reset for the next.
    void TearDown() override { ServiceSettings::install({}); }
};

TEST_F(CdnTraceTest, TheOutsideOriginTakesThePublicTracesPlace) {
    ServiceSettings::install({});
    EXPECT_EQ(cdnTraceUrl(), QStringLiteral("https://www.cloudflare.com/cdn-cgi/trace"));

    ServiceSettings::install({.outsideOrigin = OutsideOrigin{QStringLiteral("127.0.0.1"), 9443}});
    EXPECT_EQ(cdnTraceUrl(), QStringLiteral("https://127.0.0.1:9443/cdn-cgi/trace"));
}

}  // namespace
}  // namespace quil
