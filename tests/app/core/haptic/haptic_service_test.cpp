#include "app/core/haptic/haptic_service.h"

#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

class CountingHaptics final : public HapticFeedback {
public:
    QCoro::Task<void> heavyImpact() override {
        ++impacts;
        co_return;
    }
    int impacts = 0;
};

TEST(HapticServiceTest, ImpactsOnlyWhileTheStoredSwitchIsOnOrAbsent) {
    const struct {
        std::optional<bool> stored;
        int impacts;
    } cases[] = {{std::nullopt, 1}, {true, 1}, {false, 0}};
    for (const auto& c : cases) {
        test::FakeClock clock;
        auto haptics = std::make_shared<CountingHaptics>();
        Container container({.overrides = {hapticFeedbackPreferenceProvider.overrideWithValue(c.stored),
                                           hapticFeedbackProvider.overrideWithValue(haptics)},
                             .scheduler = &clock});
        test::runTask(container.notifier(hapticServiceProvider)->heavyImpact());
        EXPECT_EQ(haptics->impacts, c.impacts) << (c.stored ? (*c.stored ? "true" : "false") : "absent");
        EXPECT_EQ(container.read(hapticServiceProvider), c.stored.value_or(true));
    }
}

TEST(HapticServiceTest, ThePlatformsErrorReachesTheCaller) {
    class BrokenHaptics final : public HapticFeedback {
    public:
        QCoro::Task<void> heavyImpact() override {
            throw StateError(QStringLiteral("no engine"));
            co_return;
        }
    };
    test::FakeClock clock;
    Container container({.overrides = {hapticFeedbackProvider.overrideWithValue(std::make_shared<BrokenHaptics>())},
                         .scheduler = &clock});
    EXPECT_THROW(test::runTask(container.notifier(hapticServiceProvider)->heavyImpact()), StateError);
}

}  // namespace
}  // namespace quil
