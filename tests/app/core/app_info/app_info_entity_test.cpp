/*
 * Pins the exact texts built from the app's identity, its equality, the choice of release channel
 * and the providers that assemble it. The entity tests use one fixed sample, while the provider
 * tests read through a container, where the environment has to come from an override.
 */
#include "app/core/app_info/app_info_entity.h"

#include "app/core/app_info/app_info.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// Each call builds a fresh, equal value, so a test can change one copy and compare it with
// another.
AppInfoEntity quilmar() {
    return AppInfoEntity{.name = "Quilmar",
                         .version = "1.4.0",
                         .buildNumber = "57",
                         .release = Release::general,
                         .operatingSystem = "macos",
                         .operatingSystemVersion = "14.5",
                         .environment = Environment::prod};
}

TEST(AppInfoEntityTest, TheBannerHasThreeLines) {
    EXPECT_EQ(quilmar().format().toStdString(), "Quilmar v1.4.0 (57) [prod]\ngeneral release\nmacos [14.5]");
}

TEST(AppInfoEntityTest, TheUserAgentCarriesTheVersion) {
    // The leading product word differs from the sample's `name`, so a user agent built from that
    // field would fail here.
    EXPECT_EQ(quilmar().userAgent().toStdString(), "NimbrelNext/1.4.0 (macos) like ClashMeta v2ray sing-box");
}

TEST(AppInfoEntityTest, EqualityCoversEveryField) {
    auto other = quilmar();
    EXPECT_EQ(other, quilmar());
    other.environment = Environment::dev;
    EXPECT_NE(other, quilmar());
}

TEST(ReleaseTest, ReadPicksTheChannelWhoseKeyMatchesElseGeneral) {
    // No key and an unknown key both fall back to general.
    EXPECT_EQ(readRelease(), Release::general);
    EXPECT_EQ(readRelease("google-play"), Release::googlePlay);
    EXPECT_EQ(readRelease("nightly"), Release::general);
}

TEST(AppInfoTest, ReadingTheEnvironmentWithoutAnOverrideFails) {
    test::FakeClock clock;
    Container container({.scheduler = &clock});
    try {
        container.read(environmentProvider);
        FAIL() << "the environment has no value of its own";
    } catch (const AppError& error) {
        EXPECT_EQ(error.message(), "override environmentProvider");
    }
    // The missing environment also fails the app info that depends on it.
    EXPECT_THROW(test::runTask(container.future(appInfoProvider).task()), StateError);
}

TEST(AppInfoTest, TheCellReadsTheBuildsIdentity) {
    test::FakeClock clock;
    Container container({.overrides = {environmentProvider.overrideWithValue(Environment::prod)}, .scheduler = &clock});
    const auto info = test::runTask(container.future(appInfoProvider).task());
    // Compared with the build's own macros, so a new version needs no change here.
    EXPECT_EQ(info.version, QStringLiteral(QUIL_VERSION));
    EXPECT_EQ(info.buildNumber, QStringLiteral(QUIL_BUILD_NUMBER));
    EXPECT_EQ(info.operatingSystem, "macos");
    EXPECT_EQ(info.environment, Environment::prod);
    EXPECT_EQ(info.release, Release::general);
}

}  // namespace
}  // namespace quil
