#include "app/core/haptic/haptic_service.h"

#include "app/core/preferences/shared_preferences_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

class CountingHapticFeedback final : public HapticFeedback {
public:
    QCoro::Task<void> heavyImpact() override {
        ++impacts;
        co_return;
    }
    int impacts = 0;
};

TEST(HapticServiceTest, StoredSwitchGatesTheImpact) {
    struct Row {
        std::optional<PreferenceValue> stored;
        int impacts;
    };
    const Row rows[] = {
        {std::nullopt, 1},
        {PreferenceValue(true), 1},
        {PreferenceValue(false), 0},
    };
    for (const auto& row : rows) {
        QMap<QString, PreferenceValue> values;
        if (row.stored) {
            values.insert(QStringLiteral("haptic_feedback"), *row.stored);
        }
        auto feedback = std::make_shared<CountingHapticFeedback>();
        Container container({.overrides = {
                                 sharedPreferencesProvider.overrideWithValue(
                                     std::make_shared<test::InMemoryKeyValueStore>(values)),
                                 hapticFeedbackProvider.overrideWithValue(feedback),
                             }});
        test::waitReady(container.future(sharedPreferencesProvider));
        test::runTask(container.notifier(hapticServiceProvider)->heavyImpact());
        EXPECT_EQ(feedback->impacts, row.impacts);
    }
}

}  // namespace
}  // namespace quil
